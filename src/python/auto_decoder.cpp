// AutoDecoder: one backend chosen at construction, every decode forwarded to
// it; a strided batch entry for padded syndrome buffers.
#include "common/checked.h"
#include "common/fmt.h"
#include "composite/auto_decoder.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<AutoDecoderCore>;
// core returns the record wrapped by the Python object; flag returns the access flag handed to
// run_method.
inline const AutoDecoderCore& core(PyObject* self) { return record_of<AutoDecoderCore>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<AutoDecoderCore>(self); }

// ---- constructor -------------------------------------------------------------

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{
        "AutoDecoder.__new__", {"check_to_qubits", "n_qubits", "distance", "noise_rate", "batch_size", "is_qldpc"}, 1};
    PyObject* a[6];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        // Defaults match the signature in the class docstring; a null entry in a keeps them.
        uint64_t distance = 5, batch_size = 1;
        double noise_rate = 0.01;
        bool is_qldpc = false;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            (a[2] && !conv_u64(a[2], "distance", &distance)) ||
            (a[3] && !conv_f64(a[3], "noise_rate", &noise_rate)) ||
            (a[4] && !conv_u64(a[4], "batch_size", &batch_size)) || (a[5] && !conv_bool(a[5], "is_qldpc", &is_qldpc)))
            return nullptr;
        // The backend is chosen inside build_auto_decoder; its failure message becomes a
        // ValueError.
        auto built = build_auto_decoder(std::move(checks), n_qubits, distance, batch_size, noise_rate, is_qldpc);
        if (!built) return raise_value_error(built.error());
        // The record goes to wrap_record, and the class registers object_dealloc<AutoDecoderCore>
        // as its deallocator.
        return wrap_record(type, new AutoDecoderCore(std::move(built).value()));
    });
}

// ---- methods -------------------------------------------------------------------

// The checks that follow every batch decode: the byte count, then the shape.
PyObject* batch_result(const AutoDecoderCore& c, std::vector<uint8_t>&& bytes, uint64_t batch) {
    // The expected size is computed with overflow detection: batch = 3 with n_qubits = 5 expects
    // 15 bytes, and any other count raises RuntimeError naming the backend and both numbers.
    const auto want = checked_mul<uint64_t>(batch, c.n_qubits);
    if (!want || bytes.size() != *want)
        return raise(PyExc_RuntimeError,
                     "backend " + std::string(c.backend_name()) + " returned " + std::to_string(bytes.size()) +
                         " correction bytes for batch=" + std::to_string(batch) +
                         " n_qubits=" + std::to_string(c.n_qubits) + " (expected " +
                         (want ? std::to_string(*want) : std::string("overflow")) + ")");
    // The vector is moved into a (batch, n_qubits) array without a second copy in this code.
    return adopt_u8_2d(std::move(bytes), static_cast<size_t>(batch), static_cast<size_t>(c.n_qubits));
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    // Every entry point of this class takes ExclusiveAccess, decode included, while the other
    // decoder classes here use SharedAccess for decode.
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome array: {}");
        // No length check happens here; a failure reported by auto_decode becomes a ValueError.
        auto correction = auto_decode(core(self), {syn.ptr<uint8_t>(), syn.len});
        if (!correction) return raise_value_error(correction.error());
        return adopt_u8_1d(std::move(correction).value());
    });
}

PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        const AutoDecoderCore& c = core(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes array: {}");
        // Rows must be exactly n_checks wide; padded rows belong to batch_decode_strided instead.
        if (static_cast<uint64_t>(syn.dims[1]) != c.n_checks)
            return raise_value_error("syndromes must have shape (batch, " + std::to_string(c.n_checks) + "), got " +
                                     format_list(syn.shape()));
        const uint64_t batch = static_cast<uint64_t>(syn.dims[0]);
        std::vector<uint8_t> bytes;
        {
            // The lock is released only around the backend call; the byte check in batch_result
            // can raise a Python error, so it runs after the lock is back.
            ReleaseGil nogil;
            bytes = auto_decode_batch(c, {syn.ptr<uint8_t>(), syn.len}, batch);
        }
        return batch_result(c, std::move(bytes), batch);
    });
}

PyObject* batch_decode_strided(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode_strided", {"syndromes", "stride", "require_alignment"}, 1};
    return run_method<ExclusiveAccess, 3>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        // Stays nullopt when the caller passes None or nothing, and is handed to
        // auto_strided_contract in that form.
        std::optional<uint64_t> stride;
        bool require_alignment = false;
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn) || !conv_opt_u64(a[1], "stride", &stride) ||
            (a[2] && !conv_bool(a[2], "require_alignment", &require_alignment)))
            return nullptr;
        const AutoDecoderCore& c = core(self);
        if (!syn.contiguous) return raise_not_contiguous("syndromes must be C-contiguous: {}");
        const uint64_t rows = static_cast<uint64_t>(syn.dims[0]);
        // The array's own data address, also for an array without elements.
        auto contract = auto_strided_contract(rows, static_cast<uint64_t>(syn.dims[1]), stride, c.n_checks,
                                              reinterpret_cast<uintptr_t>(syn.data), require_alignment);
        // A layout refused by the contract becomes a ValueError before any decoding starts.
        if (!contract) return raise_value_error(contract.error());
        std::vector<uint8_t> bytes;
        {
            ReleaseGil nogil;
            // The whole buffer goes in with its full length, and the contract tells the decoder
            // how to step through the rows.
            bytes = auto_decode_batch_strided(c, {syn.ptr<uint8_t>(), syn.len}, rows, *contract);
        }
        // Output is sized by rows, not by the padded width.
        return batch_result(c, std::move(bytes), rows);
    });
}

PyObject* get_backend_name(PyObject* self, void*) {
    // The name is copied into a Python str with an explicit length, so it needs no terminating
    // NUL.
    return read_shared<AutoDecoderCore>(self, [](const AutoDecoderCore& c) {
        const std::string_view name = c.backend_name();
        return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    });
}

// backend_name is read-only.
PyGetSetDef getset[] = {
    {"backend_name", get_backend_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The table ends with an all-null entry.
PyMethodDef methods[] = {
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)",
                "C2-01: batched decode `(batch, n_checks) -> (batch, n_qubits)` through\n"
                "the selected backend's own batched path. GIL released for the batch.")},
    {"batch_decode_strided", VELMOR_FASTCALL(batch_decode_strided), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode_strided($self, syndromes, stride=None, require_alignment=False)",
                "`batch_decode_strided(syndromes, stride=None, require_alignment=False)`\n\n"
                "Batched decode over a padded row stride, for callers using buffers from\n"
                "[`aligned_syndrome_buffer`]. Each row's first `n_checks` bytes are the\n"
                "syndrome; bytes `n_checks..stride` are padding and are ignored.\n\n"
                "`require_alignment=True` opts into the strict contract: the call fails\n"
                "unless the base is 64-byte aligned and the stride is a multiple of 64, so\n"
                "a caller who has arranged for the split-free layout can *assert* it\n"
                "instead of silently losing it after an upstream reshape. It is opt-in\n"
                "precisely because unaligned input is valid, common, and decodes correctly\n"
                "\u2014 see [`simd_geometry`] for why rejecting it by default would be a\n"
                "breaking change that buys no speed.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(AutoDecoder)

const ClassDef AutoDecoder_class = {
    "AutoDecoder",
    "AutoDecoder(check_to_qubits, n_qubits=None, distance=5, noise_rate=0.01, batch_size=1, is_qldpc=False)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<AutoDecoderCore>,
    methods,
    getset,
};
PyObject* AutoDecoder_type_cache = nullptr;

}  // namespace velmor::py
