// The extension module's entry point and body: `__version__`, then every
// class and function in registration order, each name appended to `__all__`.
#define VELMOR_NUMPY_IMPORT_UNIT
#include "python/binding.h"
#include "python/registry.h"
#include "velmor_version.h"

namespace velmor::py {
namespace {

// Runs as the Py_mod_exec slot. The NumPy C API is imported first because the class methods build
// and read NumPy arrays.
int module_exec(PyObject* module) {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    // PyModule_AddObjectRef does not take over the reference, so failure stays owned by
    // internal_failure_type's side.
    PyObject* failure = internal_failure_type();
    // Reachable for `except`, but no part of the public surface (__all__).
    if (!failure || PyModule_AddObjectRef(module, "InternalFailure", failure) < 0) return -1;

    PyObject* all = PyList_New(0);
    // PyModule_AddObject takes the reference only on success, hence the Py_XDECREF on failure. all
    // is still used below through the module's reference.
    if (!all || PyModule_AddObject(module, "__all__", all) < 0) {
        Py_XDECREF(all);
        return -1;
    }
    // add owns value whenever value is non-null, and drops it on every path. A null value means
    // its creator failed with an exception set. The name goes into __all__ first, and is then set
    // as the attribute.
    auto add = [&](const char* name, PyObject* value) -> bool {
        if (!value) return false;
        PyObject* key = PyUnicode_FromString(name);
        bool ok = key && PyList_Append(all, key) == 0 && PyObject_SetAttr(module, key, value) == 0;
        Py_XDECREF(key);
        Py_DECREF(value);
        return ok;
    };

    if (!add("__version__", PyUnicode_FromString(kVersion))) return -1;
    // Registrations are added in table order, and the first failure stops module_exec with -1.
    // Functions get the module name as their module object.
    for (const Registration& r : registrations()) {
        PyObject* value;
        if (r.cls) {
            value = get_or_create_type(*r.cls, r.cache);
        } else {
            PyObject* modname = PyModule_GetNameObject(module);
            if (!modname) return -1;
            value = PyCFunction_NewEx(r.fn, nullptr, modname);
            Py_DECREF(modname);
        }
        if (!add(r.name, value)) return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// An m_size of 0 means no per-module state. The name must match the PyInit_ suffix below.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velmor_decoder_v3",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velmor::py

// PyModuleDef_Init hands the definition back for multi-phase initialisation, which then runs
// module_exec.
PyMODINIT_FUNC PyInit_velmor_decoder_v3(void) { return PyModuleDef_Init(&velmor::py::module_def); }
