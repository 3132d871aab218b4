// The code utilities: py_check_to_edges, py_generate_parity_check_matrix,
// py_estimate_distance, py_compute_detector_differences.
#include <cstring>

#include "core/utils.h"
#include "python/binding.h"

namespace velmor::py {
namespace {

// Docstrings: text signature, "--" line, blank line, documentation.

constexpr const char* kDocPyCheckToEdges =
    "py_check_to_edges(check_to_qubits)\n--\n\n"
    "Convert check_to_qubits to edge list (Python-exposed).";
// Each docstring begins with a text signature and a "--" line, so CPython exposes it as
// __text_signature__ and inspect.signature can report check_to_qubits and the n_qubits=None
// default; the prose after the blank line becomes __doc__.
constexpr const char* kDocPyGenerateParityCheckMatrix =
    "py_generate_parity_check_matrix(check_to_qubits, n_qubits=None)\n--\n\n"
    "Build the dense parity-check matrix H of shape (n_checks, n_qubits) as a uint8 array,\n"
    "H[c, q] = 1 when check c lists qubit q, for interop with sparse-matrix and LDPC tools.\n"
    "n_qubits defaults to the largest index plus one; larger indices are ignored.";
constexpr const char* kDocPyEstimateDistance =
    "py_estimate_distance(check_to_qubits, n_qubits=None)\n--\n\n"
    "Heuristic estimate of the code distance (Python-exposed): the length of a repetition\n"
    "chain, ceil(sqrt(n_qubits)) for codes with few qubits per check, otherwise the most\n"
    "frequent check gap of the qubits that lie in two checks. Returns 0 for no checks.";
constexpr const char* kDocPyComputeDetectorDifferences =
    "py_compute_detector_differences(history)\n--\n\n"
    "Turn rounds of syndromes (bytes, bytearray or sequences of ints 0..255) into detector\n"
    "differences (Python-exposed): row r is round r XOR round r-1, bit 0 only, over the\n"
    "first round's length. Returns a list of bytes.";

// This is the fastcall entry point: parse_args fills a[] from the positional array and the keyword
// names, matching them against sig. A false return ends the call with nullptr, and the real work
// runs inside guarded.
PyObject* check_to_edges_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"py_check_to_edges", {"check_to_qubits"}, 1};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks)) return nullptr;
        auto edges = check_to_edges(checks);
        // The list is allocated at its final length and filled in place. PyList_SET_ITEM steals
        // the reference to each tuple, so when a later tuple fails only the list itself needs
        // releasing; its unfilled slots are still NULL.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(edges.size()));
        if (!list) return nullptr;
        for (size_t i = 0; i < edges.size(); ++i) {
            PyObject* t = Py_BuildValue("(II)", edges[i].first, edges[i].second);
            if (!t) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
        }
        return list;
    });
}

PyObject* parity_check_matrix_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"py_generate_parity_check_matrix", {"check_to_qubits", "n_qubits"}, 1};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits))
            return nullptr;
        // The shape is computed and bounded before any array exists, and a refusal is raised as
        // MemoryError carrying the text from parity_check_shape, so no partially built matrix is
        // returned.
        auto shape = parity_check_shape(checks, n_qubits);
        if (!shape) return raise(PyExc_MemoryError, shape.error());
        PyObject* h = new_u8_2d(shape->rows, shape->cols, true);
        if (!h) return nullptr;
        // The matrix is written through its raw uint8 buffer, whose rows and columns match the
        // shape used to allocate it.
        fill_parity_check_matrix(checks, *shape, u8_data(h));
        return h;
    });
}

PyObject* estimate_distance_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"py_estimate_distance", {"check_to_qubits", "n_qubits"}, 1};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits))
            return nullptr;
        return py_u64(estimate_distance(checks, n_qubits));
    });
}

// A round is copied from bytes/bytearray as is, or converted element-wise.
bool conv_round(PyObject* o, std::vector<uint8_t>* out) {
    // bytes and bytearray are copied straight from their buffers, so a round of any length is
    // taken byte for byte without checking each value; any other sequence goes through
    // conv_u8_vec_raw element by element.
    if (PyBytes_Check(o)) {
        auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
        out->assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
        out->assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    return conv_u8_vec_raw(o, out);
}

PyObject* detector_differences_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"py_compute_detector_differences", {"history"}, 1};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::vector<std::vector<uint8_t>> rounds;
        // conv_sequence applies conv_round to each item of history; when any round fails,
        // add_argument_note is called with "history" before the failure propagates.
        if (!conv_sequence(a[0], &rounds, conv_round)) {
            add_argument_note("history");
            return nullptr;
        }
        // Rounds of differing lengths are accepted here; per the docstring the differences span
        // the first round's length, and bytes_rows turns each output row into a bytes object.
        return bytes_rows(compute_detector_differences(rounds));
    });
}

}  // namespace

// Each table entry pairs the Python name with its fastcall implementation cast through
// VELMOR_FASTCALL and the flags from VELMOR_FASTCALL_FLAGS; the implementations take (self, args,
// nargs, kwnames), the METH_FASTCALL | METH_KEYWORDS calling form.
PyMethodDef py_check_to_edges_def = {"py_check_to_edges", VELMOR_FASTCALL(check_to_edges_impl), VELMOR_FASTCALL_FLAGS,
                                     kDocPyCheckToEdges};
PyMethodDef py_generate_parity_check_matrix_def = {"py_generate_parity_check_matrix",
                                                   VELMOR_FASTCALL(parity_check_matrix_impl), VELMOR_FASTCALL_FLAGS,
                                                   kDocPyGenerateParityCheckMatrix};
PyMethodDef py_estimate_distance_def = {"py_estimate_distance", VELMOR_FASTCALL(estimate_distance_impl),
                                        VELMOR_FASTCALL_FLAGS, kDocPyEstimateDistance};
PyMethodDef py_compute_detector_differences_def = {"py_compute_detector_differences",
                                                   VELMOR_FASTCALL(detector_differences_impl), VELMOR_FASTCALL_FLAGS,
                                                   kDocPyComputeDetectorDifferences};

}  // namespace velmor::py
