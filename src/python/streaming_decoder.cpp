// StreamingDecoder: one correction per incoming round, or one per block of
// rounds with the interpreter lock released.
#include "history/streaming.h"
#include "python/binding.h"
#include "python/registry.h"
#include "python/history_helpers.h"
#include "python/warn_deprecation.h"

namespace velmor::py {
namespace {

using Record = velmor::StreamingDecoder;
using Obj = Object<Record>;
inline Record& rec(PyObject* self) { return record_of<Record>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<Record>(self); }

// Raised when only some of check_types, p_data and p_meas are given, since these three arguments
// select between the two modes.
constexpr const char* kMixedModes =
    "check_types, p_data and p_meas must be provided together (space-time mode) or all omitted (legacy OR mode)";
constexpr const char* kLegacyWarning =
    "StreamingDecoder without check_types/p_data/p_meas uses deprecated OR accumulation; pass them together "
    "(or use SpaceTimeDecoder) for fault-tolerant temporal decoding";

// Only check_to_qubits is required. Unlike SlidingWindowDecoder, history_size is optional and may
// be None.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{
        "StreamingDecoder.__new__",
        {"check_to_qubits", "n_qubits", "history_size", "check_types", "p_data", "p_meas"},
        1};
    PyObject* a[6];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits, history_size;
        std::optional<std::vector<uint8_t>> types;
        std::optional<std::vector<double>> p_data, p_meas;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            !conv_opt_u64(a[2], "history_size", &history_size) || !conv_opt_u8_vec(a[3], "check_types", &types) ||
            !conv_opt_f64_vec(a[4], "p_data", &p_data) || !conv_opt_f64_vec(a[5], "p_meas", &p_meas))
            return nullptr;
        // None or an omitted history_size becomes 10, so history_size=4 gives h = 4 and
        // history_size=None gives h = 10. h feeds both builders.
        const uint64_t h = history_size.value_or(10);
        // Exactly two combinations are valid: all three space-time arguments, or none of them.
        const bool all = types && p_data && p_meas;
        const bool none = !types && !p_data && !p_meas;
        if (!all && !none) return raise_value_error(kMixedModes);
        if (none) {
            // Issued before building. If the warning is escalated to an error, the call returns
            // nullptr and no decoder exists.
            if (!issue_deprecation_warning(kLegacyWarning)) return nullptr;
            auto built = build_or_history(std::move(checks), n_qubits, h);
            // Builder failures in either mode become ValueError with the builder's message.
            if (!built) return raise_value_error(built.error());
            return wrap_record(type, new Record(std::move(built).value()));
        }
        // The optionals hold values here, because the mixed case raised above and `none` was
        // false.
        auto built = build_streaming_space_time(std::move(checks), *types, n_qubits, h, *p_data, *p_meas);
        if (!built) return raise_value_error(built.error());
        return wrap_record(type, new Record(std::move(built).value()));
    });
}

// Ingests one round under exclusive access and returns the correction streaming_update produces
// for it.
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"update", {"round_syndrome"}, 1};
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView round;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "round_syndrome", &round) || !holds.read(round)) return nullptr;
        // Rejects a round that does not match n_checks, returning with the Python exception
        // already set.
        if (!check_window_syndrome(round, rec(self).n_checks)) return nullptr;
        return u8_array_from(streaming_update(rec(self), {round.ptr<uint8_t>(), round.len}));
    });
}

// Decodes a whole block of rounds in one call under exclusive access, since the docstring ties it
// to flushing and re-ingesting the history.
PyObject* decode_rounds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode_rounds", {"rounds"}, 1};
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView rounds;
        ArrayHolds holds;
        if (!conv_u8_2d(a[0], "rounds", &rounds) || !holds.read(rounds)) return nullptr;
        Record& r = rec(self);
        // Rows are rounds and columns are checks; for n_checks 6, a (3, 5) array fails the check
        // below.
        const auto rows = static_cast<uint64_t>(rounds.dims[0]);
        const auto cols = static_cast<uint64_t>(rounds.dims[1]);
        // Shape is checked before contiguity here, which is the opposite order to
        // SparseBlossomDecoder.batch_decode.
        if (cols != r.n_checks)
            return raise_value_error("rounds must have shape (n_rounds, " + std::to_string(r.n_checks) + "), got " +
                                     format_list({rows, cols}));
        if (!rounds.contiguous)
            return raise_not_contiguous("Invalid rounds array (must be C-contiguous): {}");
        std::vector<uint8_t> correction;
        {
            // The lock is released only for the core call, which works on a raw pointer and a row
            // count held alive by holds.
            ReleaseGil nogil;
            correction = streaming_decode_rounds(r, rounds.ptr<uint8_t>(), rows);
        }
        // The Python array is built after the lock is retaken, because creating it uses the Python
        // API.
        return u8_array_from(correction);
    });
}

// Decodes one given syndrome under shared access; it is checked the same way as an update round.
PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        if (!check_window_syndrome(syn, rec(self).n_checks)) return nullptr;
        return u8_array_from(streaming_decode_syndrome(rec(self), {syn.ptr<uint8_t>(), syn.len}));
    });
}

PyObject* detector_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"detector_history", {}, 0};
    // Reads the history under shared access and returns it as rows built by bytes_rows.
    return run_method<SharedAccess, 0>(sig, flag(self), args, nargs, kwnames, [&](PyObject**) -> PyObject* { return bytes_rows(streaming_detector_history(rec(self))); });
}

// Parses its (empty) arguments and takes the exclusive flag itself instead of going through
// run_method. When ok() fails, the exception is already set.
PyObject* flush(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"flush", {}, 0};
    if (!parse_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveAccess access(flag(self));
    if (!access.ok()) return nullptr;
    streaming_flush(rec(self));
    Py_RETURN_NONE;
}


// All three properties are read-only. is_space_time reports which builder in construct produced
// the record.
PyGetSetDef getset[] = {
    {"n_checks", get_member<Record, &Record::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<Record, &Record::n_qubits>, nullptr, nullptr, nullptr},
    {"is_space_time", get_member<Record, &Record::is_space_time>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The null entry at the end terminates the method table.
PyMethodDef methods[] = {
    {"update", VELMOR_FASTCALL(update), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("update($self, round_syndrome)", "")},
    {"decode_rounds", VELMOR_FASTCALL(decode_rounds), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_rounds($self, rounds)",
                "Decode a whole block of rounds (a C-contiguous uint8 array of shape (n_rounds, n_checks))\n"
                "in one call, with the interpreter lock released.\n\n"
                "Equivalent to flush() + ingesting every row in order + one final decode: the result is\n"
                "bit-identical to the last `update` of the same sequence, at the cost of one decode\n"
                "instead of one per round.")},
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {"detector_history", VELMOR_FASTCALL(detector_history), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("detector_history($self)", "")},
    {"flush", VELMOR_FASTCALL(flush), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("flush($self)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Expands to the extern declarations in registry.h that the class definition and type cache below
// must match.
VELMOR_DECLARE_CLASS(StreamingDecoder)

const ClassDef StreamingDecoder_class = {
    "StreamingDecoder",
    "StreamingDecoder(check_to_qubits, n_qubits=None, history_size=None, check_types=None, p_data=None, "
    "p_meas=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<Record>,
    methods,
    getset,
};
// Null until the type is created. The registration table reaches this slot through its cache
// pointer.
PyObject* StreamingDecoder_type_cache = nullptr;

}  // namespace velmor::py
