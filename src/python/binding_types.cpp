/*
 * Implements the access guards, the thread-ownership checks and the heap-type builder.
 * SharedAccess and ExclusiveAccess are scoped guards: construction claims the flag or sets a
 * RuntimeError, and destruction releases only a claim that succeeded. get_or_create_type builds
 * each class once, keeps one reference in the caller's cache for the process, and hands out a new
 * reference on every call.
 */
#include "python/binding_types.h"

#include <string>
#include <vector>

namespace velmor::py {

// ---------------------------------------------------------------------------
// Access flag

SharedAccess::SharedAccess(AccessFlag& f) : f_(f), ok_(f.state >= 0) {
    // A negative state means an exclusive holder, so shared use is refused; two concurrent readers
    // leave state at 2.
    if (ok_)
        ++f_.state;
    else
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
}

SharedAccess::~SharedAccess() {
    if (ok_) --f_.state;
}

// Exclusive use needs no holder of either kind: state 1 (one reader) or -1 (another writer) both
// fail with "Already borrowed".
ExclusiveAccess::ExclusiveAccess(AccessFlag& f) : f_(f), ok_(f.state == 0) {
    if (ok_)
        f_.state = -1;
    else
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

// Writing 0 is enough because while this guard holds -1 no other guard can have claimed the flag.
ExclusiveAccess::~ExclusiveAccess() {
    if (ok_) f_.state = 0;
}

// ---------------------------------------------------------------------------
// Types

ThreadOwner current_thread_owner() { return {PyThread_get_thread_ident()}; }

bool check_owner_thread(const ThreadOwner& owner, const char* type_name) {
    // Compares the identifier of the calling thread with the one stored when the record was
    // created.
    if (PyThread_get_thread_ident() == owner.thread) return true;
    raise_internal(std::string(type_name) + " is unsendable, but sent to another thread");
    return false;
}

bool may_release_here(const ThreadOwner& owner, const char* type_name) {
    if (PyThread_get_thread_ident() == owner.thread) return true;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // a dealloc must not disturb a pending exception
    PyErr_SetString(PyExc_RuntimeError,
                    (std::string(type_name) + " is unsendable, but is being dropped on another thread").c_str());
    // A deallocator cannot return an error, so the RuntimeError goes to sys.unraisablehook instead
    // of being raised.
    PyErr_WriteUnraisable(nullptr);
    // Puts back whatever exception was pending before the dealloc ran, or none.
    PyErr_Restore(type, value, tb);
    return false;
}

PyObject* get_or_create_type(const ClassDef& def, PyObject** cache) {
    // Later calls ignore `def` and return the type from the first build.
    if (*cache) {
        Py_INCREF(*cache);
        return *cache;
    }
    // PyType_FromSpec copies the name pointer, not the text: keep both alive.
    auto* name = new std::string(std::string("builtins.") + def.name);
    auto* doc = new std::string(std::string(def.signature) + "\n--\n\n" + (def.doc ? def.doc : ""));
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.tp_new)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.tp_dealloc)});
    if (def.methods) slots.push_back({Py_tp_methods, def.methods});
    if (def.getset) slots.push_back({Py_tp_getset, def.getset});
    // The zero slot id ends the array that PyType_FromSpec walks.
    slots.push_back({0, nullptr});
    auto* type_spec = new PyType_Spec{name->c_str(), static_cast<int>(def.basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    PyObject* type = PyType_FromSpec(type_spec);
    if (!type) return nullptr;
    *cache = type;  // the cache keeps one reference for the process
    // The returned reference is separate from the cache's, so a caller dropping it never frees the
    // cached type.
    Py_INCREF(type);
    return type;
}

// ---------------------------------------------------------------------------
// Results

PyObject* py_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* py_bool(bool v) { return PyBool_FromLong(v); }

}  // namespace velmor::py
