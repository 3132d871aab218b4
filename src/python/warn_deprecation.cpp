/*
 * Sends warnings through warnings.warn so that interpreter filters apply.
 * issue_deprecation_warning imports the module and passes warn_deprecation a new reference to
 * DeprecationWarning, which warn_deprecation releases whether or not the call succeeds.
 */
#include "python/warn_deprecation.h"

namespace velmor::py {

bool warn_deprecation(PyObject* warnings_module, const char* message, PyObject* category) {
    PyObject* name = PyUnicode_FromString("warn");
    PyObject* text = name ? PyUnicode_FromString(message) : nullptr;
    PyObject* r = text ? PyObject_CallMethodObjArgs(warnings_module, name, text, category, nullptr) : nullptr;
    Py_XDECREF(name);
    Py_XDECREF(text);
    Py_XDECREF(category);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

bool issue_deprecation_warning(const char* message) {
    PyObject* warnings = PyImport_ImportModule("warnings");
    if (!warnings) return false;
    // This is the extra reference that warn_deprecation consumes.
    Py_INCREF(PyExc_DeprecationWarning);
    const bool ok = warn_deprecation(warnings, message, PyExc_DeprecationWarning);
    Py_DECREF(warnings);
    return ok;
}

}  // namespace velmor::py
