// Our Python objects: the per-object access flag, records bound to their
// thread, heap-type building, property getters and the shared method prologue.
#pragma once

#include "python/binding_args.h"
#include "python/binding_errors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace velmor::py {

// Shared (any number) or exclusive (one) use of an object across calls that
// release the GIL.  Only touched with the GIL held.
struct AccessFlag {
    intptr_t state = 0;  // > 0 shared users, -1 exclusive
};

class SharedAccess {
public:
    explicit SharedAccess(AccessFlag& f);
    ~SharedAccess();
    bool ok() const { return ok_; }  // false: RuntimeError is set
private:
    AccessFlag& f_;
    bool ok_;
};

class ExclusiveAccess {
public:
    explicit ExclusiveAccess(AccessFlag& f);
    ~ExclusiveAccess();
    bool ok() const { return ok_; }
private:
    AccessFlag& f_;
    bool ok_;
};

// Every Python object of ours: the header, the access flag and one record.
template <class T>
struct Object {
    PyObject_HEAD
    AccessFlag flag;
    T* record;
};

template <class T>
inline T& record_of(PyObject* self) { return *reinterpret_cast<Object<T>*>(self)->record; }
template <class T>
inline AccessFlag& flag_of(PyObject* self) { return reinterpret_cast<Object<T>*>(self)->flag; }

template <class T>
void object_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    delete o->record;
    o->record = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Objects bound to the thread that created them (the GPU classes).  The
// record holds `owner` and names its internal type in `kTypeName`.
struct ThreadOwner {
    unsigned long thread = 0;
};
ThreadOwner current_thread_owner();
// True on the owning thread; elsewhere false with the internal-failure
// exception "{type} is unsendable, but sent to another thread".
bool check_owner_thread(const ThreadOwner& owner, const char* type_name);
// True on the owning thread; elsewhere reports "{type} is unsendable, but is
// being dropped on another thread" through the unraisable hook and returns
// false, and the caller leaks the record (its resources belong to that thread).
bool may_release_here(const ThreadOwner& owner, const char* type_name);

template <class T>
void thread_bound_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<Object<T>*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    if (o->record && may_release_here(o->record->owner, T::kTypeName)) delete o->record;
    o->record = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Wrap a record in a new instance of `type`; takes ownership of `record`.
template <class T>
PyObject* wrap_record(PyTypeObject* type, T* record) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
        delete record;
        return nullptr;
    }
    auto* o = reinterpret_cast<Object<T>*>(self);
    o->flag = AccessFlag{};
    o->record = record;
    return self;
}

// Python values of the plain types that properties return.
inline PyObject* to_python(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
PyObject* to_python(I v) {
    if constexpr (std::is_signed_v<I>)
        return PyLong_FromLongLong(static_cast<long long>(v));
    else
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}

// A read-only property under shared access: a data member or a const member
// function of the record, e.g. `get_member<DecodingGraph, &DecodingGraph::n_checks>`.
template <class T, auto Member>
PyObject* get_member(PyObject* self, void*) {
    SharedAccess access(flag_of<T>(self));
    if (!access.ok()) return nullptr;
    return to_python(std::invoke(Member, record_of<T>(self)));
}

// A property computed by fn(record) under shared access; fn returns a Python object.
template <class T, class F>
PyObject* read_shared(PyObject* self, F&& fn) {
    SharedAccess access(flag_of<T>(self));
    return access.ok() ? fn(record_of<T>(self)) : nullptr;
}

struct ClassDef {
    const char* name;           // bare class name; the type is "builtins.<name>"
    const char* signature;      // "Name(args)"
    const char* doc;            // text after the signature, or nullptr
    Py_ssize_t basicsize;
    newfunc tp_new;
    destructor tp_dealloc;
    PyMethodDef* methods;       // null-terminated, or nullptr
    PyGetSetDef* getset;        // null-terminated, or nullptr
};

// Builds the type the first time and returns the same object afterwards,
// also when the module is created again.  New reference.
PyObject* get_or_create_type(const ClassDef& def, PyObject** cache);

// METH_FASTCALL | METH_KEYWORDS functions stored in a PyMethodDef.
#define VELMOR_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
#define VELMOR_FASTCALL_FLAGS (METH_FASTCALL | METH_KEYWORDS)

// A method's or function's docstring: "sig\n--\n\ndoc".
#define VELMOR_DOC(sig, doc) sig "\n--\n\n" doc

// The prologue every method shares: parse the arguments, take the object's
// access (SharedAccess or ExclusiveAccess), then run body(a) under `guarded`.
template <class Access, size_t N, class Body>
PyObject* run_method(const Signature& sig, AccessFlag& flag, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Body&& body) {
    PyObject* a[N > 0 ? N : 1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    Access access(flag);
    if (!access.ok()) return nullptr;
    return guarded([&]() -> PyObject* { return body(a); });
}
// Conversion helpers for results.
PyObject* py_u64(uint64_t v);
PyObject* py_bool(bool v);

}  // namespace velmor::py
