// Argument parsing for the vectorcall and tp_new conventions, and the
// converters from Python values to the core's types.
#pragma once

#include "python/binding_errors.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/check_lists.h"

namespace velmor::py {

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

}  // namespace velmor::py
