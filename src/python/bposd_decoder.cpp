// BPOSDDecoder: belief propagation with ordered-statistics post-processing,
// for qLDPC codes and checks of any weight.  The object owns one read-only
// BpOsdCore, so every method takes shared access only.
#include <cstring>
#include <string>
#include <vector>

#include "bp/bp_osd.h"
#include "common/fmt.h"
#include "core/metrics.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<BpOsdCore>;
// The record is only reached through a const reference, which matches the shared access every
// method takes.
inline const BpOsdCore& core_of(PyObject* self) { return record_of<BpOsdCore>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<BpOsdCore>(self); }


// With a 5-byte syndrome and n_checks 6 this reads "Syndrome length 5 != n_checks 6".
std::string syndrome_length_message(size_t len, uint64_t n_checks) {
    return format_message("Syndrome length {} != n_checks {}", {std::to_string(len), std::to_string(n_checks)});
}


// The syndrome checks shared by decode, decode_timed and bp_decode.
bool check_syndrome(const BpOsdCore& core, const ArrayView& syn) {
    // Contiguity comes first because bytes_of treats the array as one flat run.
    if (!syn.contiguous) {
        raise_not_contiguous("Invalid syndrome: {}");
        return false;
    }
    // Comparing len alone suffices because the callers convert the syndrome as 1-D.
    if (syn.len != core.n_checks) {
        raise_value_error(syndrome_length_message(syn.len, core.n_checks));
        return false;
    }
    return true;
}

// The span borrows the array's buffer and is valid only while the array is held.
std::span<const uint8_t> bytes_of(const ArrayView& a) { return {a.ptr<const uint8_t>(), a.len}; }


// ---- constructor -------------------------------------------------------------

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Five parameters with the first three required; n_qubits must be passed but may be None, as
    // may bp_method and osd_order.
    static const Signature sig{"BPOSDDecoder.__new__",
                               {"check_to_qubits", "n_qubits", "error_rate", "bp_method", "osd_order"}, 3};
    // Sized for all five parameters, optional ones included.
    PyObject* a[5];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        double error_rate = 0.0;
        std::optional<std::string> method_text;
        std::optional<uint64_t> osd_order;
        // Conversions run in order and the first failure returns with its own error set.
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            !conv_f64(a[2], "error_rate", &error_rate) || !conv_opt_str(a[3], "bp_method", &method_text) ||
            !conv_opt_u64(a[4], "osd_order", &osd_order))
            return nullptr;
        // None reaches parse_bp_method as nullopt, and the default is chosen there.
        auto method = parse_bp_method(method_text ? std::optional<std::string_view>(*method_text) : std::nullopt);
        if (!method) return raise_value_error(method.error());
        // A missing osd_order becomes 0.
        auto built = build_bposd_decoder(std::move(checks), n_qubits, *method, osd_order.value_or(0), error_rate);
        // Build errors are ValueError here, unlike Blossom where the only failure is internal.
        if (!built) return raise_value_error(built.error());
        return wrap_record(type, new BpOsdCore(std::move(built).value()));
    });
}

// ---- single-syndrome methods -------------------------------------------------------

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        const BpOsdCore& core = core_of(self);
        if (!check_syndrome(core, syn)) return nullptr;
        // The output holds one byte per qubit.
        OwnedRef out(new_u8_1d(core.n_qubits));
        if (!out) return nullptr;
        // Straight into the result array: the same decode as bposd_decode,
        // without its intermediate vector.
        Stopwatch clock;
        // Runs with the interpreter lock held, as do every single-syndrome method.
        core.decode_into(bytes_of(syn), {u8_data(out.get()), core.n_qubits});
        record_decode(1, clock.elapsed_us());
        return out.release();
    });
}

PyObject* decode_timed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Both parameters are required.
    static const Signature sig{"decode_timed", {"syndrome", "max_latency_ms"}, 2};
    return run_method<SharedAccess, 2>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        double max_latency_ms = 0.0;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn) ||
            !conv_f64(a[1], "max_latency_ms", &max_latency_ms))
            return nullptr;
        const BpOsdCore& core = core_of(self);
        if (!check_syndrome(core, syn)) return nullptr;
        OwnedRef out(new_u8_1d(core.n_qubits));
        if (!out) return nullptr;
        // The budgeted driver runs in the workspace this lease supplies; unlike decode, no shot is
        // recorded here.
        BpOsdWorkspaceLease lease;
        bposd_decode_budgeted(core, bytes_of(syn), max_latency_ms, lease.get(), {u8_data(out.get()), core.n_qubits});
        return out.release();
    });
}

PyObject* bp_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"bp_decode", {"syndrome", "max_iterations"}, 2};
    return run_method<SharedAccess, 2>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        // max_iterations is converted as an unsigned 64-bit count.
        uint64_t max_iterations = 0;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn) ||
            !conv_u64(a[1], "max_iterations", &max_iterations))
            return nullptr;
        const BpOsdCore& core = core_of(self);
        if (!check_syndrome(core, syn)) return nullptr;
        // Returns the belief values as doubles rather than a correction.
        auto beliefs = bposd_bp_decode(core, bytes_of(syn), max_iterations);
        // A failing belief pass becomes the internal-failure exception.
        if (!beliefs) return raise_internal(beliefs.error());
        // The array length follows the returned vector rather than n_qubits.
        OwnedRef out(new_f64_1d(beliefs->size()));
        // The copy is skipped when the vector is empty or the allocation failed; a failed
        // allocation leaves its error set and release() yields null.
        if (out && !beliefs->empty()) std::memcpy(f64_data(out.get()), beliefs->data(), beliefs->size() * sizeof(double));
        return out.release();
    });
}

// ---- batches ---------------------------------------------------------------------

PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode", {"syndromes"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_any(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        // Read once so the check and the batch size use the same values.
        const std::vector<uint64_t> shape = syn.shape();
        const BpOsdCore& core = core_of(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        // shape[1] is read only after the size test, so a 1-D input never indexes past the end.
        if (shape.size() != 2 || shape[1] != core.n_checks)
            return raise_value_error(format_message("Expected shape (batch, {}), got {}",
                                                    {std::to_string(core.n_checks), format_list(shape)}));
        const uint64_t batch = shape[0];
        // Declared outside the block so the result survives the released-lock scope.
        std::vector<uint8_t> result;
        Stopwatch clock;
        {
            // A bad_alloc unwinds through here and is reported with the lock held again.
            ReleaseGil nogil;
            // Only the core and the borrowed bytes are used while the lock is released.
            result = bposd_decode_batch_par(core, bytes_of(syn), batch);
        }
        // The time includes reacquiring the lock.
        record_decode(batch, clock.elapsed_us());
        // The vector becomes a (batch, n_qubits) array.
        return adopt_u8_2d(std::move(result), batch, core.n_qubits);
    });
}

PyObject* decode_batch_flat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode_batch_flat", {"syndromes", "num_shots", "stride"}, 3};
    return run_method<SharedAccess, 3>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        uint64_t num_shots = 0, stride = 0;
        // All three parameters are required and converted before any check on the core.
        if (!conv_u8_1d(a[0], "syndromes", &syn) || !holds.read(syn) || !conv_u64(a[1], "num_shots", &num_shots) ||
            !conv_u64(a[2], "stride", &stride))
            return nullptr;
        const BpOsdCore& core = core_of(self);
        // Unlike batch_decode, this method keeps the interpreter lock for the whole decode.
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes array: {}");
        // The driver checks the exact length and stride >= n_checks before it
        // allocates or decodes anything.
        Stopwatch clock;
        auto result = bposd_decode_strided(core, bytes_of(syn), num_shots, stride);
        // A refused length or stride surfaces as ValueError, and no shots are counted.
        if (!result) return raise_value_error(result.error());
        record_decode(num_shots, clock.elapsed_us());
        // The result stays flat: a 1-D array.
        return adopt_u8_1d(std::move(result).value());
    });
}

// ---- properties ----------------------------------------------------------------


PyGetSetDef getset[] = {
    {"n_checks", get_member<BpOsdCore, &BpOsdCore::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<BpOsdCore, &BpOsdCore::n_qubits>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Empty docs leave each method with only its text signature.
PyMethodDef methods[] = {
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)", "")},
    {"decode_batch_flat", VELMOR_FASTCALL(decode_batch_flat), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_batch_flat($self, syndromes, num_shots, stride)", "")},
    {"decode_timed", VELMOR_FASTCALL(decode_timed), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_timed($self, syndrome, max_latency_ms)", "")},
    {"bp_decode", VELMOR_FASTCALL(bp_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("bp_decode($self, syndrome, max_iterations)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(BPOSDDecoder)

const ClassDef BPOSDDecoder_class = {
    "BPOSDDecoder",
    "BPOSDDecoder(check_to_qubits, n_qubits, error_rate, bp_method=None, osd_order=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<BpOsdCore>,
    methods,
    getset,
};
// Starts null, so the first get_or_create_type call builds the type.
PyObject* BPOSDDecoder_type_cache = nullptr;

}  // namespace velmor::py
