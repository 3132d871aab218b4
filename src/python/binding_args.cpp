/*
 * Turns CPython call arguments into C++ values. parse_args (vectorcall) and parse_tuple_args
 * (tuple and dict) place positional and keyword arguments into one borrowed slot per Signature
 * parameter and raise Python-style TypeErrors for surplus, duplicate, unknown or missing
 * arguments. The conv_* functions then read those slots into 64- and 32-bit unsigned integers,
 * floats, strings, strict booleans and vectors. Their optional forms map None to an empty value,
 * and the named forms attach a "while processing" note to the error on failure.
 */
#include "python/binding_args.h"

#include <cstring>

namespace velmor::py {

namespace {

bool arity_error(const Signature& sig, Py_ssize_t nargs) {
    size_t max = sig.params.size();
    if (max == 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", sig.name, nargs);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", sig.name, max,
                     nargs);
    }
    return false;
}

// A keyword naming a slot already filled positionally (i < nargs) or by an earlier keyword is
// rejected as a duplicate.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.name);
        return false;
    }
    const char* k = PyUnicode_AsUTF8(key);
    if (!k) return false;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        if (std::strcmp(k, sig.params[i]) == 0) {
            if (static_cast<Py_ssize_t>(i) < nargs || out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name, k);
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", sig.name, k);
    return false;
}

bool check_required(const Signature& sig, PyObject** out) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < sig.n_required; ++i)
        if (!out[i]) missing.push_back(sig.params[i]);
    if (missing.empty()) return true;
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i) {
        // For three missing names this yields 'a', 'b', and 'c'; for two, 'a' and 'b'.
        if (i) names += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
        names.append("'").append(missing[i]).append("'");
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.name, missing.size(),
                 missing.size() == 1 ? "" : "s", names.c_str());
    return false;
}

}  // namespace

// Keyword values are stored after the positionals in args, so kwnames entry i pairs with
// args[nargs + i]. Slots that are not supplied stay null.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    size_t n = sig.params.size();
    for (size_t i = 0; i < n; ++i) out[i] = nullptr;
    // Surplus positionals are refused before copying, so out never overflows.
    if (static_cast<size_t>(nargs) > n) return arity_error(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nk; ++i)
            if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], nargs, out)) return false;
    }
    return check_required(sig, out);
}

bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    size_t n = sig.params.size();
    for (size_t i = 0; i < n; ++i) out[i] = nullptr;
    // tp_new may receive a null tuple, which is treated as no positionals.
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (static_cast<size_t>(nargs) > n) return arity_error(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!place_keyword(sig, key, value, nargs, out)) return false;
    }
    return check_required(sig, out);
}

// ---------------------------------------------------------------------------
// Converters

namespace {

// Integer conversion through __index__, unsigned 64 bits.  Negative values
// and values past 64 bits raise OverflowError with the interpreter's text.
bool index_to_u64(PyObject* o, uint64_t* out) {
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    // 2^64-1 also comes back as -1, so the error check below decides whether the call failed.
    unsigned long long v = PyLong_AsUnsignedLongLong(idx);
    Py_DECREF(idx);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

bool index_to_u32(PyObject* o, uint32_t* out) {
    PyObject* idx = PyNumber_Index(o);
    if (!idx) return false;
    int overflow = 0;
    // -1 becomes OverflowError through v < 0. Values beyond 64 bits set the overflow flag with no
    // error pending, so they reach the same range error.
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && !overflow && PyErr_Occurred()) return false;
    if (overflow || v < 0 || v > 4294967295LL) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool float_of(PyObject* o, double* out) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

}  // namespace

bool refuse_str(PyObject* o) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return true;
    }
    return false;
}

bool require_sequence(PyObject* o) {
    if (!PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'Sequence'", Py_TYPE(o)->tp_name);
        return false;
    }
    return true;
}

bool u64_of(PyObject* o, uint64_t* out) { return index_to_u64(o, out); }
bool u32_of(PyObject* o, uint32_t* out) { return index_to_u32(o, out); }

// Narrowed through the 32-bit path: 255 passes, and 256 raises OverflowError.
bool u8_of(PyObject* o, uint8_t* out) {
    uint32_t w;
    if (!index_to_u32(o, &w)) return false;
    if (w > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    *out = static_cast<uint8_t>(w);
    return true;
}

// Attaches no argument note, unlike conv_u8_vec.
bool conv_u8_vec_raw(PyObject* o, std::vector<uint8_t>* out) { return conv_sequence(o, out, u8_of); }

bool conv_u64(PyObject* o, const char* name, uint64_t* out) {
    return index_to_u64(o, out) || noted(name);
}

// None resets the optional; any other value must convert, and a failure carries the note for name.
bool conv_opt_u64(PyObject* o, const char* name, std::optional<uint64_t>* out) {
    if (is_none(o)) {
        out->reset();
        return true;
    }
    uint64_t v;
    if (!conv_u64(o, name, &v)) return false;
    *out = v;
    return true;
}

bool conv_u32(PyObject* o, const char* name, uint32_t* out) { return index_to_u32(o, out) || noted(name); }

bool conv_f64(PyObject* o, const char* name, double* out) { return float_of(o, out) || noted(name); }

bool conv_opt_f64(PyObject* o, const char* name, std::optional<double>* out) {
    if (is_none(o)) {
        out->reset();
        return true;
    }
    double v;
    if (!conv_f64(o, name, &v)) return false;
    *out = v;
    return true;
}

// Only str is accepted. The explicit size keeps embedded NULs in the copied UTF-8.
bool conv_str(PyObject* o, const char* name, std::string* out) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(o)->tp_name);
        return noted(name);
    }
    Py_ssize_t size;
    const char* s = PyUnicode_AsUTF8AndSize(o, &size);
    if (!s) return noted(name);
    out->assign(s, static_cast<size_t>(size));
    return true;
}

bool conv_opt_str(PyObject* o, const char* name, std::optional<std::string>* out) {
    if (is_none(o)) {
        out->reset();
        return true;
    }
    std::string v;
    if (!conv_str(o, name, &v)) return false;
    *out = std::move(v);
    return true;
}

bool conv_f64_vec(PyObject* o, const char* name, std::vector<double>* out) {
    return conv_sequence(o, out, float_of) || noted(name);
}

bool conv_opt_f64_vec(PyObject* o, const char* name, std::optional<std::vector<double>>* out) {
    if (is_none(o)) {
        out->reset();
        return true;
    }
    std::vector<double> v;
    if (!conv_f64_vec(o, name, &v)) return false;
    *out = std::move(v);
    return true;
}

bool conv_u8_vec(PyObject* o, const char* name, std::vector<uint8_t>* out) {
    return conv_sequence(o, out, u8_of) || noted(name);
}

namespace {
bool bool_of(PyObject* o, uint8_t* out) {
    // NumPy bool scalars are accepted alongside Python bool, but integers are not, even 0 and 1.
    if (PyBool_Check(o) || PyArray_IsScalar(o, Bool)) {
        const int v = PyObject_IsTrue(o);
        if (v < 0) return false;
        *out = static_cast<uint8_t>(v);
        return true;
    }
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyBool'", Py_TYPE(o)->tp_name);
    return false;
}
}  // namespace

bool conv_bool(PyObject* o, const char* name, bool* out) {
    uint8_t v;
    if (!bool_of(o, &v)) return noted(name);
    *out = v != 0;
    return true;
}

bool conv_bool_vec(PyObject* o, const char* name, std::vector<uint8_t>* out) {
    return conv_sequence(o, out, bool_of) || noted(name);
}

// The result is cleared on any failure, so the caller never sees a partly converted list of
// checks.
bool conv_check_lists(PyObject* o, const char* name, CheckLists* out) {
    auto inner = [](PyObject* item, Check* check) { return conv_sequence(item, check, index_to_u32); };
    if (conv_sequence(o, out, inner)) return true;
    out->clear();
    return noted(name);
}

// The slots are expected in the order check_to_qubits, n_qubits, edge_weights; conversion stops at
// the first failure.
bool conv_code_args(PyObject* const* a, CodeArgs* out) {
    return conv_check_lists(a[0], "check_to_qubits", &out->checks) && conv_opt_u64(a[1], "n_qubits", &out->n_qubits) &&
           conv_opt_f64_vec(a[2], "edge_weights", &out->edge_weights);
}

}  // namespace velmor::py
