// SparseBlossomDecoder: integer-cost matching with per-call qubit weights,
// parallel batches, the fixed-point scale setter and nearest-defect reports.
#include <cstring>

#include "common/checked.h"
#include "common/fmt.h"
#include "core/metrics.h"
#include "matching/radix_search.h"
#include "matching/sparse_blossom.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Record = SparseBlossomDecoder;
using Obj = Object<Record>;
// Shorthand for the wrapped decoder and its access flag; every method and getter goes through
// these.
inline Record& record(PyObject* self) { return record_of<Record>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<Record>(self); }

// One (qubit, weight) pair: exactly a tuple of two items.
bool weight_pair_of(PyObject* o, std::pair<uint32_t, double>* out) {
    // Only a real tuple is accepted, so a list such as [3, 0.5] is rejected with TypeError before
    // its length is looked at.
    if (!PyTuple_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyTuple'", Py_TYPE(o)->tp_name);
        return false;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(o);
    // Exactly two items are required; for example (3, 0.5, 1) raises ValueError naming length 3.
    if (n != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
        return false;
    }
    // The qubit index must fit in uint32; a negative or oversized value fails inside u32_of with
    // its exception set.
    if (!u32_of(PyTuple_GET_ITEM(o, 0), &out->first)) return false;
    // PyFloat_AsDouble also converts ints, so (3, 2) gives weight 2.0.
    double w = PyFloat_AsDouble(PyTuple_GET_ITEM(o, 1));
    // -1.0 is both the error return and a legal weight, so PyErr_Occurred decides; (3, -1.0) is
    // accepted.
    if (w == -1.0 && PyErr_Occurred()) return false;
    out->second = w;
    return true;
}

// For example, 5 bytes against 8 checks gives "Syndrome length mismatch: 5 != 8".
std::string length_mismatch(size_t len, uint64_t n_checks) {
    return "Syndrome length mismatch: " + std::to_string(len) + " != " + std::to_string(n_checks);
}

// ---- constructor ---------------------------------------------------------------

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Only check_to_qubits is required. All three slots are handed to conv_code_args together.
    static const Signature sig{"SparseBlossomDecoder.__new__", {"check_to_qubits", "n_qubits", "edge_weights"}, 1};
    PyObject* a[3];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CodeArgs code;
        if (!conv_code_args(a, &code)) return nullptr;
        auto built = build_sparse_blossom_decoder(std::move(code.checks), code.n_qubits, std::move(code.edge_weights));
        // Builder errors become raise_internal here, not the ValueError used by the history-based
        // decoders.
        if (!built) return raise_internal(built.error());
        return wrap_record(type, new Record(std::move(built).value()));
    });
}

// ---- methods -------------------------------------------------------------------

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Runs under shared access, so several decode calls may share one decoder.
    static const Signature sig{"decode", {"syndrome"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        const Record& d = record(self);
        // The contiguity check comes before the length check, so a non-contiguous array of the
        // wrong length reports contiguity.
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome: {}");
        if (syn.len != d.n_checks) return raise_value_error(length_mismatch(syn.len, d.n_checks));
        // The clock starts after validation, so telemetry times only the decode itself.
        // record_decode runs only when decoding succeeds.
        Stopwatch clock;
        auto corr = sparse_blossom_decode(d, {syn.ptr<uint8_t>(), syn.len});
        if (!corr) return raise_internal(corr.error());
        record_decode(1, clock.elapsed_us());
        return u8_array_from(*corr);
    });
}

// Per-call weight overrides take exclusive access, unlike decode and batch_decode, so they never
// overlap with them on the same object.
PyObject* decode_with_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode_with_weights", {"syndrome", "weights"}, 2};
    return run_method<ExclusiveAccess, 2>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        std::vector<std::pair<uint32_t, double>> overrides;
        // Each element must be a (qubit, weight) tuple checked by weight_pair_of. A failure is
        // reported through noted_null with the argument name.
        if (!conv_sequence(a[1], &overrides, weight_pair_of)) return noted_null("weights");
        const Record& d = record(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome: {}");
        if (syn.len != d.n_checks) return raise_value_error(length_mismatch(syn.len, d.n_checks));
        Stopwatch clock;
        // The result array is allocated first, and the decoder writes the n_qubits flips straight
        // into its buffer.
        OwnedRef out(new_u8_1d(d.n_qubits, true));
        if (!out) return nullptr;
        auto s = sparse_blossom_decode_with_weights(d, {syn.ptr<uint8_t>(), syn.len}, overrides,
                                                    {u8_data(out.get()), static_cast<size_t>(d.n_qubits)});
        // On failure, OwnedRef drops the unfinished array as the lambda returns, so only the
        // raised error reaches Python.
        if (!s) {
            return raise_internal(s.error());
        }
        record_decode(1, clock.elapsed_us());
        return out.release();
    });
}

// Takes exclusive access because it changes the stored weight_scale that later decodes read.
PyObject* set_weight_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"set_weight_scale", {"scale"}, 1};
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        double scale;
        if (!conv_f64(a[0], "scale", &scale)) return nullptr;
        // With the documented cost = scale / weight, a weight of 0.5 at the default scale of 1000
        // gives a cost of 2000.
        sparse_blossom_set_weight_scale(record(self), scale);  // an invalid scale is ignored
        Py_RETURN_NONE;
    });
}

// Exposed to Python as k_nearest_via_radix. It only reads the decoder, so shared access is enough.
PyObject* k_nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"k_nearest_via_radix", {"defects", "k"}, 2};
    return run_method<SharedAccess, 2>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        std::vector<uint64_t> defects;
        uint64_t k;
        // defects must be a sequence of non-negative integers, each converted by u64_of.
        if (!conv_sequence(a[0], &defects, u64_of)) return noted_null("defects");
        if (!conv_u64(a[1], "k", &k)) return nullptr;
        auto found = k_nearest_via_radix(record(self), defects, k);
        if (!found) return raise_internal(found.error());
        // PyList_New leaves the slots NULL, and each slot is filled by PyList_SET_ITEM, which
        // takes over the tuple's reference.
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(found->size()));
        if (!list) return nullptr;
        for (size_t i = 0; i < found->size(); ++i) {
            const NearestPair& p = (*found)[i];
            // Formats K and k are unsigned long long and unsigned long, so distance is narrowed to
            // unsigned long and the other three fields go out at 64 bits.
            PyObject* t = Py_BuildValue("(KKkK)", static_cast<unsigned long long>(p.first),
                                        static_cast<unsigned long long>(p.second),
                                        static_cast<unsigned long>(p.distance),
                                        static_cast<unsigned long long>(p.observables));
            // Dropping the list frees the tuples stored so far, and the slots still NULL are
            // skipped by list deallocation.
            if (!t) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
        }
        return list;
    });
}

// Decodes many syndromes in one call, taken as a 2-D uint8 array of shape (batch, n_checks).
PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        const Record& d = record(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        // Only the column count is checked; for example, with n_checks 8, a (4, 6) array raises
        // ValueError while any batch size is accepted.
        if (static_cast<uint64_t>(syn.dims[1]) != d.n_checks)
            return raise_value_error("Expected shape (batch, " + std::to_string(d.n_checks) + "), got " +
                                     format_list({static_cast<uint64_t>(syn.dims[0]),
                                                  static_cast<uint64_t>(syn.dims[1])}));
        const uint64_t batch = static_cast<uint64_t>(syn.dims[0]);
        OwnedRef out(new_u8_2d(static_cast<size_t>(batch), static_cast<size_t>(d.n_qubits), false));
        if (!out) return nullptr;
        // The output is row-major; for a batch of 4 and n_qubits 10, that is 40 bytes, with row i
        // holding the correction for syndrome row i.
        std::span<uint8_t> rows{u8_data(out.get()), static_cast<size_t>(batch * d.n_qubits)};
        Status status;
        Stopwatch clock;
        {
            // The interpreter lock is released only around the core call. Everything inside works
            // on raw buffers kept alive by holds and out, and no Python API runs there.
            ReleaseGil nogil;
            status = sparse_blossom_batch_decode_into(d, {syn.ptr<uint8_t>(), syn.len}, batch, rows);
        }
        // The time is read right after the lock is retaken, so it covers the batch call alone.
        const double elapsed = clock.elapsed_us();
        if (!status) {
            return raise_internal(status.error());
        }
        // Telemetry is credited with the batch size, so a batch of 4 counts as four decodes.
        record_decode(batch, elapsed);
        return out.release();
    });
}

// ---- properties ----------------------------------------------------------------


PyObject* get_decode_count(PyObject* self, void*) {
    // The counters are reached through pointers and read with load(). That is why these getters
    // need read_shared rather than get_member.
    return read_shared<Record>(self, [](const Record& d) { return py_u64(d.decode_count->load()); });
}
PyObject* get_fallback_count(PyObject* self, void*) {
    return read_shared<Record>(self, [](const Record& d) { return py_u64(d.fallback_count->load()); });
}

// Every property has a null setter, so each one is read-only from Python.
PyGetSetDef getset[] = {
    {"n_checks", get_member<Record, &Record::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<Record, &Record::n_qubits>, nullptr, nullptr, nullptr},
    {"decode_count", get_decode_count, nullptr, "Total `decode` calls made on this decoder (PHASE 7.3 telemetry).",
     nullptr},
    {"weight_scale", get_member<Record, &Record::weight_scale>, nullptr, nullptr, nullptr},
    {"fallback_count", get_fallback_count, nullptr,
     "`decode` calls that fell back to the exact BlossomDecoder safety net.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The Python name k_nearest_via_radix maps to the C++ function k_nearest. The table ends with a
// null sentinel.
PyMethodDef methods[] = {
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {"decode_with_weights", VELMOR_FASTCALL(decode_with_weights), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_with_weights($self, syndrome, weights)", "")},
    {"set_weight_scale", VELMOR_FASTCALL(set_weight_scale), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("set_weight_scale($self, scale)",
                "Set the fixed-point scale factor used when converting GNN float\n"
                "weights into integer edge costs (`cost = scale / weight`). Default\n"
                "is 1000.0. Must be positive and finite; invalid values are ignored.")},
    {"k_nearest_via_radix", VELMOR_FASTCALL(k_nearest), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("k_nearest_via_radix($self, defects, k)",
                "v0.6.7: Public event-driven k-nearest-defect discovery.\n\n"
                "Returns a list of `(source, target, distance, observables)` tuples,\n"
                "sorted by ascending distance.\n"
                "See the record method `k_nearest_via_radix` in `src/sparse_blossom`.")},
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Expands to the extern declarations from registry.h that the definitions below must match.
VELMOR_DECLARE_CLASS(SparseBlossomDecoder)

const ClassDef SparseBlossomDecoder_class = {
    "SparseBlossomDecoder",
    "SparseBlossomDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<Record>,
    methods,
    getset,
};
// Null until the type is created. Registration::cache points at this slot.
PyObject* SparseBlossomDecoder_type_cache = nullptr;

}  // namespace velmor::py
