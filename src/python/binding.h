// The thin layer between CPython/NumPy and the core: argument parsing and
// conversion (with the "while processing" note), NumPy array checks and
// process-wide array holds, the per-object access flag, heap-type building,
// the internal-failure exception, GIL release and latency timing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef VELMOR_NUMPY_IMPORT_UNIT
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL velmor_ARRAY_API
#include <numpy/arrayobject.h>

#include <algorithm>
#include <functional>
#include <type_traits>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/forced_unwind.h"
#include "common/result.h"
#include "common/stop.h"
#include "common/stopwatch.h"
#include "core/check_lists.h"

namespace velmor::py {

// ---------------------------------------------------------------------------
// Exceptions

// The exception raised for a broken invariant reached from input.  Derived
// from BaseException so that `except Exception` does not swallow it.
PyObject* internal_failure_type();

// Set an exception and return nullptr, for `return raise(...)`.
std::nullptr_t raise(PyObject* type, const std::string& message);
std::nullptr_t raise_value_error(const std::string& message);
std::nullptr_t raise_internal(const std::string& message);
// Raises the Failure's message as the given exception type.
std::nullptr_t raise_failure(PyObject* type, const Failure& f);

// Add "while processing '<name>'" to the notes of the pending exception.
void add_argument_note(const char* name);

// Blocks the calling thread for the rest of the process, holding nothing.
// For a thread that a finalising interpreter would otherwise end (see ReleaseGil).
[[noreturn]] void park_thread() noexcept;

// Runs a binding body, turning C++ exceptions into Python ones: bad_alloc
// becomes MemoryError, a stop for a pending exception (with_signal_checks)
// that exception, anything else the internal-failure exception.  A
// forced unwind (a finalising interpreter ending this thread from inside a
// Python call the body made) can neither be swallowed nor be let through our
// destructors without the lock: the thread is parked.  Every catch-all of
// this layer asks handling_forced_unwind() first.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise_internal(e.what());
    } catch (const StopRequested&) {
        if (PyErr_Occurred()) return nullptr;
        return raise_internal("work stopped without a pending exception");
    } catch (...) {
        if (handling_forced_unwind()) park_thread();
        return raise_internal("unknown internal failure");
    }
}

// ---------------------------------------------------------------------------
// Argument parsing (vectorcall convention)

struct Signature {
    const char* name;                      // e.g. "decode" or "UnionFindDecoder.__new__"
    std::vector<const char*> params;       // positional-or-keyword names, in order
    size_t n_required = 0;                 // leading parameters that must be given
};

// Fills out[i] with a borrowed reference per parameter, nullptr when absent.
// Returns false with a TypeError set on arity or keyword errors.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);
// The same for the tp_new convention (args tuple + kwargs dict).
bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// True when the argument is absent or None.
inline bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

// A `str` is refused where a list is expected (TypeError set, returns true).
bool refuse_str(PyObject* o);
// The interpreter's sequence check (TypeError set, returns false).
bool require_sequence(PyObject* o);
// Element converters without the note: u64 / u32 / u8 indices through __index__.
bool u64_of(PyObject* o, uint64_t* out);
bool u32_of(PyObject* o, uint32_t* out);
bool u8_of(PyObject* o, uint8_t* out);

// Iterate a sequence (not str), converting each element with conv(item, T*).
// The length only sizes the result; iteration errors propagate unchanged.
template <class T, class Conv>
bool conv_sequence(PyObject* o, std::vector<T>* out, Conv conv) {
    if (refuse_str(o) || !require_sequence(o)) return false;
    out->clear();
    Py_ssize_t hint = PySequence_Size(o);
    if (hint < 0)
        PyErr_Clear();
    else  // a length is only a hint: an object may claim more than it yields
        out->reserve(std::min<size_t>(static_cast<size_t>(hint), size_t{1} << 16));
    PyObject* it = PyObject_GetIter(o);
    if (!it) return false;
    PyObject* item;
    while ((item = PyIter_Next(it))) {
        T v;
        bool ok = conv(item, &v);
        Py_DECREF(item);
        if (!ok) {
            Py_DECREF(it);
            return false;
        }
        out->push_back(std::move(v));
    }
    Py_DECREF(it);
    return !PyErr_Occurred();
}
bool conv_u8_vec_raw(PyObject* o, std::vector<uint8_t>* out);

// Converters: return false with the exception set and the argument note added.
bool conv_u64(PyObject* o, const char* name, uint64_t* out);
bool conv_opt_u64(PyObject* o, const char* name, std::optional<uint64_t>* out);
bool conv_u32(PyObject* o, const char* name, uint32_t* out);
bool conv_f64(PyObject* o, const char* name, double* out);
bool conv_opt_f64(PyObject* o, const char* name, std::optional<double>* out);
bool conv_str(PyObject* o, const char* name, std::string* out);
bool conv_opt_str(PyObject* o, const char* name, std::optional<std::string>* out);
// A sequence (not str) of numbers as 64-bit floats.
bool conv_f64_vec(PyObject* o, const char* name, std::vector<double>* out);
bool conv_opt_f64_vec(PyObject* o, const char* name, std::optional<std::vector<double>>* out);
bool conv_u8_vec(PyObject* o, const char* name, std::vector<uint8_t>* out);
// A Python bool or a NumPy boolean (integers are refused).
bool conv_bool(PyObject* o, const char* name, bool* out);
// A sequence (not str) of such booleans, as bytes 0 / 1.
bool conv_bool_vec(PyObject* o, const char* name, std::vector<uint8_t>* out);
// Check lists: a sequence (not str) of sequences (not str) of u32 indices.
bool conv_check_lists(PyObject* o, const char* name, CheckLists* out);

// The (check_to_qubits, n_qubits, edge_weights) arguments that most decoders
// take first, from a[0], a[1] and a[2] (the last two may be absent).
struct CodeArgs {
    CheckLists checks;
    std::optional<uint64_t> n_qubits;
    std::optional<std::vector<double>> edge_weights;
};
bool conv_code_args(PyObject* const* a, CodeArgs* out);

// ---------------------------------------------------------------------------
// NumPy arrays

inline constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// A borrowed, type-checked view of a NumPy array argument.  `contiguous` is
// true for an empty array in any layout.
struct ArrayView {
    PyArrayObject* arr = nullptr;
    void* data = nullptr;
    size_t len = 0;        // total number of elements
    npy_intp dims[2] = {0, 0};
    int ndim = 0;
    bool contiguous = false;

    template <class T>
    T* ptr() const { return static_cast<T*>(data); }
    // Every dimension (for messages; the first two are also in `dims`).
    std::vector<uint64_t> shape() const;
};

inline constexpr int kAnyDims = -1;

// Checks type, dtype and number of dimensions (kAnyDims: any number);
// TypeError with the note otherwise.  `fortran_ok` also counts a
// column-major array as contiguous.
bool conv_array(PyObject* o, const char* name, int ndim, int typenum, ArrayView* out, bool fortran_ok = false);
inline bool conv_u8_any(PyObject* o, const char* name, ArrayView* out, bool fortran_ok = false) {
    return conv_array(o, name, kAnyDims, NPY_UINT8, out, fortran_ok);
}

// ValueError with the method's layout message: `pattern`'s "{}" becomes kNotContiguous.
std::nullptr_t raise_not_contiguous(const char* pattern);
// The batch check shared by most classes: second dimension == n_checks, else
// ValueError "Expected shape (batch, {n_checks}), got [rows, cols]".
bool check_batch_width(const ArrayView& a, uint64_t n_checks);
inline bool conv_u8_1d(PyObject* o, const char* name, ArrayView* out) {
    return conv_array(o, name, 1, NPY_UINT8, out);
}
inline bool conv_u8_2d(PyObject* o, const char* name, ArrayView* out) {
    return conv_array(o, name, 2, NPY_UINT8, out);
}
inline bool conv_f64_2d(PyObject* o, const char* name, ArrayView* out) {
    return conv_array(o, name, 2, NPY_FLOAT64, out);
}

// Process-wide holds on array memory for the length of a call: any number of
// readers, or one writer, per byte range.  An output that is read-only or
// overlaps a held range (the same call's inputs included), or an input that
// overlaps a range held for writing, is refused with the internal-failure
// exception.  All holds are released when the object goes out of scope.
class ArrayHolds {
public:
    ArrayHolds() = default;
    ArrayHolds(const ArrayHolds&) = delete;
    ArrayHolds& operator=(const ArrayHolds&) = delete;
    ~ArrayHolds();
    bool read(const ArrayView& a);
    bool write(const ArrayView& a);

private:
    std::vector<size_t> ids_;
};

// Fresh result arrays.  `zeroed` = false leaves the bytes uninitialised for
// callers that overwrite every byte.
PyObject* new_u8_1d(size_t n, bool zeroed = true);
PyObject* new_u8_2d(size_t rows, size_t cols, bool zeroed = true);
PyObject* new_f64_1d(size_t n);
inline uint8_t* u8_data(PyObject* a) { return static_cast<uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a))); }
inline double* f64_data(PyObject* a) { return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a))); }
// Array from a vector's bytes (copied).
PyObject* u8_array_from(const std::vector<uint8_t>& v);
// A list of `bytes` objects, one per row.
PyObject* bytes_rows(const std::vector<std::vector<uint8_t>>& rows);
// A (rows, cols) array that takes over the vector's buffer without copying.
PyObject* adopt_u8_2d(std::vector<uint8_t>&& bytes, size_t rows, size_t cols);
PyObject* adopt_u8_1d(std::vector<uint8_t>&& bytes);

// An owned reference released on scope exit unless handed out with release().
class OwnedRef {
public:
    explicit OwnedRef(PyObject* p) : p_(p) {}
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    PyObject* release() {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    PyObject* p_;
};

// ---------------------------------------------------------------------------
// Objects: the access flag and heap types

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

// ---------------------------------------------------------------------------
// Threads and time

// Whether the interpreter has begun finalising.
bool interpreter_finalizing() noexcept;

// Takes the GIL back for a thread that released it; parks the thread instead
// when the interpreter began finalising after the release.  A thread that
// released the lock during finalisation is the finalising thread itself (no
// other runs Python by then), e.g. a finaliser decoding at teardown: it
// takes the lock back as usual.
void restore_gil(PyThreadState* state, bool released_while_finalizing) noexcept;

// Releases the GIL for the scope; the only way the binding releases it.
// Taking it back is where a finalising interpreter ends a daemon thread, by
// unwinding it (pthread_exit) out of PyEval_RestoreThread.  That unwind could
// not leave this destructor, and letting it run the caller's destructors would
// drop references, array holds and access flags without the lock in an
// interpreter being torn down.  So such a thread is parked (as newer
// interpreters park it themselves) and the process exits around it.
// A thread may still be inside the scope while the process runs its exit
// handlers: keep process-wide state (the latency window) out of it.
class ReleaseGil {
public:
    ReleaseGil() : finalizing_(interpreter_finalizing()), state_(PyEval_SaveThread()) { ++released_depth(); }
    ~ReleaseGil() {
        --released_depth();
        restore_gil(state_, finalizing_);
    }
    // ReleaseGil scopes open on this thread: a signal poll must not run then.
    static int& released_depth() noexcept {
        thread_local int depth = 0;
        return depth;
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;
private:
    bool finalizing_;
    PyThreadState* state_;
};

// Long calls that keep the GIL: the interpreter's signal handlers run at the
// work's stop points, and a handler that raises stops the work.  The body
// then leaves by StopRequested, which guarded() turns into the handler's
// exception; a body that ends normally after the raise (it stopped on its own
// terms) has its result dropped the same way.  Call with the GIL held.
class SignalStopScope {
public:
    SignalStopScope() : scope_([this] { return poll(); }) {}
    SignalStopScope(const SignalStopScope&) = delete;
    SignalStopScope& operator=(const SignalStopScope&) = delete;
    bool raised() const { return raised_; }

private:
    bool poll();
    bool raised_ = false;
    StopScope scope_;
};

template <class F>
auto with_signal_checks(F&& body) -> std::invoke_result_t<F&> {
    SignalStopScope signals;
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        body();
        if (signals.raised()) throw StopRequested{};
    } else {
        auto result = body();
        if (signals.raised()) throw StopRequested{};
        return result;
    }
}

// Monotonic stopwatch in microseconds (common/stopwatch.h).
using velmor::Stopwatch;

// Conversion helpers for results.
PyObject* py_u64(uint64_t v);
PyObject* py_bool(bool v);

}  // namespace velmor::py
