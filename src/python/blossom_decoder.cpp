// BlossomDecoder: minimum-weight matching over one blossom record, with batch
// decoding off the interpreter lock, in-place reweighting and batches that
// carry one weight vector per shot.  Its messages are partly in French.
#include <cstring>

#include "common/fmt.h"

#include "core/metrics.h"
#include "matching/blossom.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<BlossomDecoder>;
// Short accessors so the methods below need not repeat the record type.
inline BlossomDecoder& record(PyObject* self) { return record_of<BlossomDecoder>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<BlossomDecoder>(self); }


// ---- constructor -------------------------------------------------------------

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The trailing number counts the required leading parameters; here all three must be given.
    static const Signature sig{"BlossomDecoder.__new__", {"check_to_qubits", "n_qubits", "edge_weights"}, 3};
    PyObject* a[3];
    // tp_new receives a tuple and a dict, so it uses the tuple parser rather than the fastcall one
    // that run_method uses.
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    // The body runs under guarded, the same wrapper run_method puts around method bodies.
    return guarded([&]() -> PyObject* {
        CodeArgs code;
        // conv_code_args reads all three parameters at once and sets the Python error itself on
        // failure.
        if (!conv_code_args(a, &code)) return nullptr;
        auto built = build_blossom_decoder(std::move(code.checks), code.n_qubits, std::move(code.edge_weights));
        // Its only failure is a record without checks.
        if (!built) return raise_internal(built.error());
        // wrap_record takes ownership of the new record and deletes it if the instance cannot be
        // allocated.
        return wrap_record(type, new BlossomDecoder(std::move(built).value()));
    });
}

// ---- methods -------------------------------------------------------------------

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    // Shared access lets several decodes run together, while set_edge_weights, which needs
    // exclusive access, is refused until they finish.
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_any(a[0], "syndrome", &syn, true) || !holds.read(syn)) return nullptr;
        const BlossomDecoder& d = record(self);
        // Contiguity is checked first because the decode reads the syndrome as one flat run of len
        // bytes.
        if (!syn.contiguous) return raise_not_contiguous("Tableau syndrome invalide: {}");
        // With n_checks 4 and a 3-byte syndrome this raises ValueError "Longueur du syndrome (3)
        // ne correspond pas à n_checks (4)".
        if (syn.len != d.n_checks)
            return raise_value_error(format_message("Longueur du syndrome ({}) ne correspond pas à n_checks ({})",
                                                    {std::to_string(syn.len), std::to_string(d.n_checks)}));
        // Decoded straight into the result array.
        OwnedRef out(new_u8_1d(static_cast<size_t>(d.n_qubits), true));
        // Allocation failure returns null with the allocator's Python error already set.
        if (!out) return nullptr;
        Stopwatch clock;
        // A single decode keeps the interpreter lock; it reads the syndrome's buffer and writes
        // the output array's buffer in place.
        blossom_decode_into_zeroed(d, d.graph, {syn.ptr<uint8_t>(), syn.len},
                                   {u8_data(out.get()), static_cast<size_t>(d.n_qubits)});
        // Counts one shot together with the elapsed time in microseconds.
        record_decode(1, clock.elapsed_us());
        // release() hands the reference to the caller; on the earlier return paths OwnedRef still
        // holds it.
        return out.release();
    });
}

PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        // Any dimensionality is accepted here; the shape test below then insists on two
        // dimensions.
        if (!conv_u8_any(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        const BlossomDecoder& d = record(self);
        if (!syn.contiguous) return raise_not_contiguous("Tableau syndromes invalide: {}");
        // Short-circuiting keeps dims[1] from being read unless ndim is 2; a 1-D array or a (10,
        // 5) array with n_checks 4 both raise ValueError.
        if (syn.ndim != 2 || static_cast<uint64_t>(syn.dims[1]) != d.n_checks)
            return raise_value_error(format_message("Forme attendue (batch, {}), obtenue {}",
                                                    {std::to_string(d.n_checks), format_list(syn.shape())}));
        const uint64_t batch = static_cast<uint64_t>(syn.dims[0]);
        // Declared outside the block below so the result outlives the released-lock scope;
        // Failure{} is only its starting value.
        Result<std::vector<uint8_t>> result = Failure{};
        Stopwatch clock;
        {
            // While the lock is released only raw pointers are touched; the shared access held by
            // run_method keeps set_edge_weights from changing `d` meanwhile.
            ReleaseGil nogil;
            result = blossom_batch_decode(d, {syn.ptr<uint8_t>(), syn.len}, batch);
        }
        // The shots are counted once the lock is back, before the result is checked, so a failed
        // batch is still recorded.
        record_decode(batch, clock.elapsed_us());
        // A failing core decode becomes the internal-failure exception.
        if (!result) return raise_internal(result.error());
        // The vector is moved into a new array of shape (batch, n_qubits).
        return adopt_u8_2d(std::move(result).value(), batch, d.n_qubits);
    });
}

PyObject* set_edge_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"set_edge_weights", {"weights"}, 1};
    // Exclusive access fails with RuntimeError "Already borrowed" while any decode or property
    // holds shared access, including a batch running with the lock released.
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        std::vector<double> weights;
        // Conversion happens after exclusive access is taken, inside the body.
        if (!conv_f64_vec(a[0], "weights", &weights)) return nullptr;
        auto s = blossom_set_edge_weights_checked(record(self), std::move(weights));
        // Rejected weights surface as ValueError with the core's message.
        if (!s) return raise_value_error(s.error());
        Py_RETURN_NONE;
    });
}

PyObject* batch_decode_weighted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode_weighted", {"syndromes", "weights"}, 2};
    // Both arrays are read under one shared access, so the stored weights cannot change during the
    // call.
    return run_method<SharedAccess, 2>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayView w;
        ArrayHolds holds;
        if (!conv_u8_any(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        // Weights must convert to a 2-D float64 view; the ArrayHolds object keeps both views
        // readable together.
        if (!conv_f64_2d(a[1], "weights", &w) || !holds.read(w)) return nullptr;
        const BlossomDecoder& d = record(self);
        if (!syn.contiguous) return raise_not_contiguous("Tableau syndromes invalide: {}");
        if (!w.contiguous) return raise_not_contiguous("Tableau weights invalide: {}");
        if (syn.ndim != 2 || static_cast<uint64_t>(syn.dims[1]) != d.n_checks)
            return raise_value_error(format_message("syndromes: forme attendue (batch, {}), obtenue {}",
                                                    {std::to_string(d.n_checks), format_list(syn.shape())}));
        const uint64_t batch = static_cast<uint64_t>(syn.dims[0]);
        // Row i of weights belongs to syndrome row i, so with 8 syndrome rows and n_qubits 5 the
        // weights must be exactly (8, 5).
        if (static_cast<uint64_t>(w.dims[0]) != batch || static_cast<uint64_t>(w.dims[1]) != d.n_qubits)
            return raise_value_error(format_message(
                "weights: forme attendue ({}, {}), obtenue {}",
                {std::to_string(batch), std::to_string(d.n_qubits),
                 format_list(w.shape())}));
        // Declared before the released-lock block for the same reason as in batch_decode.
        Result<std::vector<uint8_t>> result = Failure{};
        Stopwatch clock;
        {
            // The weights are checked off the lock too, inside the core.
            ReleaseGil nogil;
            result = blossom_batch_decode_weighted(d, {syn.ptr<uint8_t>(), syn.len},
                                                   {w.ptr<double>(), w.len}, batch);
        }
        // A refused weight still counts as a call.
        record_decode(batch, clock.elapsed_us());
        // Unlike batch_decode, a core failure here is ValueError, since it reports a refused
        // weight.
        if (!result) return raise_value_error(result.error());
        return adopt_u8_2d(std::move(result).value(), batch, d.n_qubits);
    });
}

// ---- properties ----------------------------------------------------------------



PyObject* get_edges(PyObject* self, void*) {
    // Properties take shared access too, so they raise RuntimeError rather than read while
    // set_edge_weights holds the record.
    SharedAccess access(flag(self));
    if (!access.ok()) return nullptr;
    const auto& edges = record(self).edges;
    // The new list's slots start empty and are filled in order below.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(edges.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < edges.size(); ++i) {
        // Each edge becomes a tuple of two Python ints built from unsigned longs.
        PyObject* t = Py_BuildValue("(kk)", static_cast<unsigned long>(edges[i].first),
                                    static_cast<unsigned long>(edges[i].second));
        if (!t) {
            // Dropping the partly filled list also releases the tuples already stored; empty slots
            // are skipped.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM steals the tuple's reference, so no decref follows.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
    }
    return list;
}

PyObject* get_edge_weights(PyObject* self, void*) {
    SharedAccess access(flag(self));
    if (!access.ok()) return nullptr;
    // Returns a fresh list, so changing it from Python never touches the stored weights.
    const auto& weights = record(self).edge_weights;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(weights.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < weights.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(weights[i]);
        if (!f) {
            Py_DECREF(list);
            return nullptr;
        }
        // Steals the float's reference, as with the edge tuples.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
    }
    return list;
}

// No setters are given, so every property is read-only.
PyGetSetDef getset[] = {
    {"n_qubits", get_member<BlossomDecoder, &BlossomDecoder::n_qubits>, nullptr, nullptr, nullptr},
    {"n_checks", get_member<BlossomDecoder, &BlossomDecoder::n_checks>, nullptr, nullptr, nullptr},
    {"edges", get_edges, nullptr, nullptr, nullptr},
    {"edge_weights", get_edge_weights, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The empty docs leave only the text signature before the "--" marker.
PyMethodDef methods[] = {
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)", "")},
    {"set_edge_weights", VELMOR_FASTCALL(set_edge_weights), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("set_edge_weights($self, weights)",
                "Replace every edge weight in place, in time linear in the number of edges, without\n"
                "rebuilding the graph.\n\n"
                "`weights` must hold exactly n_qubits finite, non-negative values (one per qubit). A\n"
                "later `decode` gives exactly the result of a new decoder built with these weights.")},
    {"batch_decode_weighted", VELMOR_FASTCALL(batch_decode_weighted), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode_weighted($self, syndromes, weights)",
                "Decode a batch with one weight vector per shot.\n\n"
                "syndromes: uint8 array of shape (batch, n_checks).\n"
                "weights: float64 array of shape (batch, n_qubits); row i is decoded with the graph\n"
                "reweighted by row i.\n\n"
                "One graph copy per parallel task and one in-place reweighting per shot; no decoder is\n"
                "built per shot. The interpreter lock is released for the whole batch.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(BlossomDecoder)

const ClassDef BlossomDecoder_class = {
    "BlossomDecoder",
    "BlossomDecoder(check_to_qubits, n_qubits, edge_weights)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<BlossomDecoder>,
    methods,
    getset,
};
// Starts null, the state in which get_or_create_type builds the type instead of returning a cached
// one.
PyObject* BlossomDecoder_type_cache = nullptr;

}  // namespace velmor::py
