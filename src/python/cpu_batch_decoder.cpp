// CPUBatchDecoder: one single-shot method on the thread's own work record and
// three batch methods over the same rows: the process-wide pool, or the
// calling thread alone cycling through a per-call pool of work records.
#include "common/fmt.h"

#include "core/batch.h"
#include "core/decoder.h"
#include "core/decoding_graph.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<DecodingGraph>;
// Mutable accessor, though every method below only reads through it.
inline DecodingGraph& graph(PyObject* self) { return record_of<DecodingGraph>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<DecodingGraph>(self); }

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Only check_to_qubits is required; n_qubits and edge_weights may be omitted.
    static const Signature sig{"CPUBatchDecoder.__new__", {"check_to_qubits", "n_qubits", "edge_weights"}, 1};
    PyObject* a[3];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CodeArgs code;
        if (!conv_code_args(a, &code)) return nullptr;
        // edge_weights is passed without std::move, unlike the checks.
        auto built = new_batch_uf_decoder(std::move(code.checks), code.n_qubits, code.edge_weights);
        // Build errors are ValueError.
        if (!built) return raise_value_error(built.error());
        return wrap_record(type, new DecodingGraph(std::move(built).value()));
    });
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        const DecodingGraph& g = graph(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome: {}");
        // With n_checks 6 and a 4-byte syndrome the message is "Syndrome length 4 != n_checks 6".
        if (syn.len != g.n_checks)
            return raise_value_error("Syndrome length " + std::to_string(syn.len) + " != n_checks " +
                                     std::to_string(g.n_checks));
        OwnedRef out(new_u8_1d(g.n_qubits, false));
        if (!out.get()) return nullptr;
        // fast_decode's work, straight into the result array.
        auto scratch = thread_uf_scratch();
        // If the thread's work record is unavailable, this raises the internal-failure exception
        // with kThreadScratchBorrowed and decodes nothing.
        if (!scratch) return raise_internal(kThreadScratchBorrowed);
        // The decode runs with the lock held, writing straight into the output buffer.
        decode_into_verified(g, {syn.ptr<uint8_t>(), syn.len}, **scratch,
                             {u8_data(out.get()), static_cast<size_t>(g.n_qubits)});
        return out.release();
    });
}

// Parallel uses the fast batch driver; Pooled and Simd both use decode_rows_pooled and differ only
// in how the pool is sized.
enum class BatchKind { Parallel, Pooled, Simd };

PyObject* batch(BatchKind kind, const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) {
    // The signature is passed in so that argument errors name the public method that was called.
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        // Only 2-D input converts, so dims[0] below is the row count.
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        const DecodingGraph& g = graph(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        // check_batch_width raises its own error when the row width is not n_checks.
        if (!check_batch_width(syn, g.n_checks)) return nullptr;
        const size_t rows = static_cast<size_t>(syn.dims[0]);
        const std::span<const uint8_t> in{syn.ptr<uint8_t>(), syn.len};

        OwnedRef out(new_u8_2d(rows, g.n_qubits, false));  // every row is rewritten
        if (!out.get()) return nullptr;
        Status s;
        // Each branch opens its own released-lock scope, and both close before `s` is checked,
        // because raising needs the lock.
        if (kind == BatchKind::Parallel) {
            ReleaseGil nogil;
            s = fast_batch_decode_into(g, in, rows, {u8_data(out.get()), rows * static_cast<size_t>(g.n_qubits)});
        } else {
            ReleaseGil nogil;
            // Simd takes the default pool; Pooled takes one record per row up to 64, so 10 rows
            // give 10 records and 1000 rows give 64.
            ScratchPool pool = kind == BatchKind::Simd ? new_scratch_pool()
                                                       : new_scratch_pool(std::min<size_t>(rows, 64));
            // Rows are written into the output array's buffer, shared with the parallel branch.
            s = decode_rows_pooled(g, in, {u8_data(out.get()), rows * static_cast<size_t>(g.n_qubits)}, rows, pool);
        }
        // A failed status becomes the internal-failure exception; the unfilled array is dropped
        // with OwnedRef.
        if (!s) return raise_internal(s.error());
        return out.release();
    });
}

// The three public methods differ only in their kind and in the name carried by their static
// signature.
PyObject* batch_decode_par(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode_par", {"syndromes"}, 1};
    return batch(BatchKind::Parallel, sig, self, args, nargs, kwnames);
}
PyObject* batch_decode_pooled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode_pooled", {"syndromes"}, 1};
    return batch(BatchKind::Pooled, sig, self, args, nargs, kwnames);
}
PyObject* batch_decode_simd(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode_simd", {"syndromes"}, 1};
    return batch(BatchKind::Simd, sig, self, args, nargs, kwnames);
}

// Read-only properties under shared access, converted by get_member.
PyGetSetDef getset[] = {
    {"n_checks", get_member<DecodingGraph, &DecodingGraph::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<DecodingGraph, &DecodingGraph::n_qubits>, nullptr, nullptr, nullptr},
    {"is_weighted", get_member<DecodingGraph, &DecodingGraph::is_weighted>, nullptr, "True iff this decoder grows with per-mechanism weights (UF-01).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode($self, syndrome)", "`decode(syndrome: np.ndarray) -> np.ndarray` — single-syndrome decode.")},
    {"batch_decode_par", VELMOR_FASTCALL(batch_decode_par), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode_par($self, syndromes)", "")},
    {"batch_decode_pooled", VELMOR_FASTCALL(batch_decode_pooled), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode_pooled($self, syndromes)",
                "Internally allocates the buffer pool and output — convenient Python API.")},
    {"batch_decode_simd", VELMOR_FASTCALL(batch_decode_simd), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode_simd($self, syndromes)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(CPUBatchDecoder)

const ClassDef CPUBatchDecoder_class = {
    "CPUBatchDecoder",
    "CPUBatchDecoder(check_to_qubits, n_qubits=None, edge_weights=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<DecodingGraph>,
    methods,
    getset,
};
// Starts null, so the first get_or_create_type call builds the type.
PyObject* CPUBatchDecoder_type_cache = nullptr;

}  // namespace velmor::py
