/*
 * Creates the internal-failure exception type on first use, sets exceptions with a message and
 * returns nullptr, and attaches "while processing" notes to the pending exception without
 * replacing it.
 */
#include "python/binding_errors.h"

namespace velmor::py {

PyObject* internal_failure_type() {
    // Created once per process and kept alive for its remainder.
    static PyObject* type = nullptr;
    // If creation fails, nullptr is returned with that error pending, raise_internal leaves it as
    // is, and the next call tries again.
    if (!type) {
        type = PyErr_NewExceptionWithDoc(
            "velmor_decoder_v3.InternalFailure",
            "A broken invariant reached from input.  Derived from BaseException so that "
            "`except Exception` does not hide it.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

std::nullptr_t raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

std::nullptr_t raise_value_error(const std::string& message) { return raise(PyExc_ValueError, message); }

std::nullptr_t raise_internal(const std::string& message) {
    PyObject* t = internal_failure_type();
    if (!t) return nullptr;
    return raise(t, message);
}

std::nullptr_t raise_failure(PyObject* type, const Failure& f) { return raise(type, f.message); }

// The pending exception is normalised so that value is an exception instance with add_note; the
// traceback is set on it, and PyErr_Restore hands the three references back.
void add_argument_note(const char* name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
    if (note) {
        PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
        Py_DECREF(note);
        if (!r) {
            // A failing add_note must not replace the conversion's own error.
            PyErr_Clear();
        }
        Py_XDECREF(r);
    } else {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

}  // namespace velmor::py
