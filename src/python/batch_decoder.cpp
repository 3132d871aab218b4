// BatchDecoder: row-major batches through the union-find row loop, either
// into a fresh array (interpreter lock released) or into the caller's array
// (lock kept, for decode loops that reuse one output buffer).
#include "common/fmt.h"

#include "core/batch.h"
#include "core/decoding_graph.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<DecodingGraph>;
// graph returns a mutable reference, but every use below binds it as const.
inline DecodingGraph& graph(PyObject* self) { return record_of<DecodingGraph>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<DecodingGraph>(self); }

std::string shape_text(const ArrayView& a) { return format_list(a.shape()); }

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"BatchDecoder.__new__", {"check_to_qubits", "n_qubits", "edge_weights"}, 1};
    PyObject* a[3];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CodeArgs code;
        // conv_code_args reads all three constructor arguments into code at once.
        if (!conv_code_args(a, &code)) return nullptr;
        // A construction failure becomes a ValueError carrying its message.
        auto built = new_batch_uf_decoder(std::move(code.checks), code.n_qubits, code.edge_weights);
        if (!built) return raise_value_error(built.error());
        return wrap_record(type, new DecodingGraph(std::move(built).value()));
    });
}

// parallel_batch_decode and its alias batch_decode.
PyObject* parallel_batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                const Signature& sig) {
    // Both method names share this body; sig is passed in so argument errors name the method the
    // caller actually used.
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        const DecodingGraph& g = graph(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        // Rows must be exactly n_checks wide: with n_checks = 4, an array of shape (3, 5) is
        // refused.
        if (static_cast<uint64_t>(syn.dims[1]) != g.n_checks)
            return raise_value_error("Expected shape (batch, " + std::to_string(g.n_checks) + "), got " +
                                     shape_text(syn));
        const size_t batch = static_cast<size_t>(syn.dims[0]);
        // Every row is rewritten by its decode, so the array need not be cleared.
        OwnedRef out(new_u8_2d(batch, g.n_qubits, false));
        // A null result means allocation already raised a Python error.
        if (!out.get()) return nullptr;
        Status s;
        {
            // Only raw buffers are used in this block, so the decode runs without the interpreter
            // lock.
            ReleaseGil nogil;
            // The output span covers batch * n_qubits bytes, one row per syndrome row.
            s = batch_decode_into_rows(g, {syn.ptr<uint8_t>(), syn.len},
                                       {u8_data(out.get()), batch * static_cast<size_t>(g.n_qubits)}, batch);
        }
        // A failed status is turned into an exception only after the lock is reacquired.
        if (!s) return raise_internal(s.error());
        return out.release();
    });
}

// parallel_batch_decode_fn and batch_decode_fn differ only in the name their Signature carries.
PyObject* parallel_batch_decode_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"parallel_batch_decode", {"syndromes"}, 1};
    return parallel_batch_decode(self, args, nargs, kwnames, sig);
}

PyObject* batch_decode_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return parallel_batch_decode(self, args, nargs, kwnames, sig);
}

PyObject* parallel_batch_decode_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"parallel_batch_decode_into", {"syndromes", "corrections"}, 2};
    return run_method<SharedAccess, 2>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn, cor;
        ArrayHolds holds;
        // The syndromes need only a read hold, but the corrections need a write hold, so a
        // read-only array is refused.
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        if (!conv_u8_2d(a[1], "corrections", &cor) || !holds.write(cor)) return nullptr;
        const DecodingGraph& g = graph(self);
        // Unlike parallel_batch_decode, shapes are checked before contiguity: syndromes of shape
        // (3, 4) with n_qubits = 6 require corrections of shape (3, 6).
        if (static_cast<uint64_t>(syn.dims[1]) != g.n_checks)
            return raise_value_error("Expected syndromes shape (batch, " + std::to_string(g.n_checks) + "), got " +
                                     shape_text(syn));
        const size_t batch = static_cast<size_t>(syn.dims[0]);
        if (cor.dims[0] != syn.dims[0] || static_cast<uint64_t>(cor.dims[1]) != g.n_qubits)
            return raise_value_error("Expected corrections shape (" + std::to_string(batch) + ", " +
                                     std::to_string(g.n_qubits) + "), got " + shape_text(cor));
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        if (!cor.contiguous)
            return raise_not_contiguous("Invalid corrections array (must be C-contiguous): {}");
        // The lock stays held: the pool's workers never need it.
        auto s = batch_decode_into_rows(g, {syn.ptr<uint8_t>(), syn.len}, {cor.ptr<uint8_t>(), cor.len}, batch);
        if (!s) return raise_internal(s.error());
        // The result lives only in the caller's array, so the method returns None.
        Py_RETURN_NONE;
    });
}

// All three attributes are read-only, since no setter is given.
PyGetSetDef getset[] = {
    {"n_checks", get_member<DecodingGraph, &DecodingGraph::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<DecodingGraph, &DecodingGraph::n_qubits>, nullptr, nullptr, nullptr},
    {"is_weighted", get_member<DecodingGraph, &DecodingGraph::is_weighted>, nullptr, "True iff cluster growth uses per-mechanism weights (UF-01).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The table ends with an all-null entry.
PyMethodDef methods[] = {
    {"parallel_batch_decode", VELMOR_FASTCALL(parallel_batch_decode_fn), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("parallel_batch_decode($self, syndromes)", "")},
    {"batch_decode", VELMOR_FASTCALL(batch_decode_fn), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)",
                "batch_decode(syndromes: np.ndarray) -> np.ndarray\n\n"
                "Alias for parallel_batch_decode, provided for consistency with the batch methods\n"
                "of the other batch decoders.")},
    {"parallel_batch_decode_into", VELMOR_FASTCALL(parallel_batch_decode_into), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("parallel_batch_decode_into($self, syndromes, corrections)",
                "Zero-copy variant of parallel_batch_decode: writes the corrections into a\n"
                "caller-owned, writable, C-contiguous 2-D uint8 array of shape (batch, n_qubits).\n\n"
                "For callers that drive a decode loop (for example streaming or online decoding)\n"
                "and reuse one output buffer across batches. Every row is rewritten.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(BatchDecoder)

const ClassDef BatchDecoder_class = {
    "BatchDecoder",
    "BatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<DecodingGraph>,
    methods,
    getset,
};
PyObject* BatchDecoder_type_cache = nullptr;

}  // namespace velmor::py
