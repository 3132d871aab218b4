// SlidingWindowDecoder: a window over the last `window_size` rounds, decoded
// after every round and on demand.
#include "history/sliding_window.h"
#include "python/binding.h"
#include "python/registry.h"
#include "python/history_helpers.h"
#include "python/warn_deprecation.h"

namespace velmor::py {
namespace {

using Record = velmor::DecayWindow;
using Obj = Object<Record>;
inline Record& rec(PyObject* self) { return record_of<Record>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<Record>(self); }

// Raised when only some of check_types, p_data and p_meas are given; for example check_types and
// p_data without p_meas makes both `all` and `none` false below.
constexpr const char* kMixedModes =
    "check_types, p_data and p_meas must be provided together (space-time mode) or all omitted (legacy decay mode)";
constexpr const char* kLegacyWarning =
    "SlidingWindowDecoder without check_types/p_data/p_meas uses deprecated decay accumulation; pass them together "
    "(or use SpaceTimeDecoder) for fault-tolerant temporal decoding";

// Builds the Python object. Only check_to_qubits is required (the trailing 1 in the Signature),
// and an argument slot left null means the caller did not pass it.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{
        "SlidingWindowDecoder.__new__",
        {"check_to_qubits", "n_qubits", "window_size", "decay_factor", "check_types", "p_data", "p_meas"},
        1};
    PyObject* a[7];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        // These defaults match the text signature in SlidingWindowDecoder_class. They survive only
        // when a[2] or a[3] is null, because the conversions below run just for arguments that
        // were passed.
        uint64_t window_size = 10;
        double decay_factor = 0.8;
        std::optional<std::vector<uint8_t>> types;
        std::optional<std::vector<double>> p_data, p_meas;
        // Conversion stops at the first failing argument, which leaves its exception set.
        // Returning nullptr passes that exception through to the caller.
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            (a[2] && !conv_u64(a[2], "window_size", &window_size)) ||
            (a[3] && !conv_f64(a[3], "decay_factor", &decay_factor)) ||
            !conv_opt_u8_vec(a[4], "check_types", &types) || !conv_opt_f64_vec(a[5], "p_data", &p_data) ||
            !conv_opt_f64_vec(a[6], "p_meas", &p_meas))
            return nullptr;
        // The mode is chosen here. All three space-time arguments select the space-time window,
        // and none of them selects the legacy decay window.
        const bool all = types && p_data && p_meas;
        const bool none = !types && !p_data && !p_meas;
        if (!all && !none) return raise_value_error(kMixedModes);
        // The warning is issued before anything is built. If warnings are turned into errors, the
        // call fails here and no record is created.
        if (none) {
            if (!issue_deprecation_warning(kLegacyWarning)) return nullptr;
            // decay_factor reaches only this legacy builder, and the space-time builder below
            // never sees it. window_size feeds both builders.
            auto built = build_decay_window(std::move(checks), n_qubits, window_size, decay_factor);
            // Validation of the check lists, n_qubits and window_size happens inside the builders,
            // and their error text becomes a ValueError.
            if (!built) return raise_value_error(built.error());
            return wrap_record(type, new Record(std::move(built).value()));
        }
        // The optionals are known to hold values here, because `none` was false and the mixed case
        // has already raised.
        auto built = build_sliding_space_time(std::move(checks), *types, n_qubits, window_size, *p_data, *p_meas);
        if (!built) return raise_value_error(built.error());
        return wrap_record(type, new Record(std::move(built).value()));
    });
}

// Adds one round to the window, so it takes exclusive access to the object rather than the shared
// access that decode and detector_history use.
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"update", {"round_syndrome"}, 1};
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView round;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "round_syndrome", &round) || !holds.read(round)) return nullptr;
        // Rejects a round that does not fit the record's n_checks. It returns false with the
        // Python exception already set.
        if (!check_window_syndrome(round, rec(self).n_checks)) return nullptr;
        // The correction is the window decoded after this round is added, so every update call
        // yields one array of flips.
        return u8_array_from(sliding_window_update(rec(self), {round.ptr<uint8_t>(), round.len}));
    });
}

// syndrome is optional (0 required in the Signature). That lets decode() re-decode the buffered
// window, while decode(s) decodes s alone.
PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 0};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        const Record& r = rec(self);
        // With no syndrome, sliding_window_decode fills a fresh n_qubits-long array in place. The
        // array is handed back only after the fill, through release().
        if (is_none(a[0])) {
            OwnedRef out(new_u8_1d(r.n_qubits, true));
            // A failed allocation returns nullptr before any decoding runs.
            if (!out) return nullptr;
            sliding_window_decode(r, {u8_data(out.get()), static_cast<size_t>(r.n_qubits)});
            return out.release();
        }
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        if (!check_window_syndrome(syn, r.n_checks)) return nullptr;
        // An explicit syndrome is checked exactly like an update round, but it goes to the decode
        // that leaves the buffered rounds untouched.
        return u8_array_from(sliding_window_decode_syndrome(r, {syn.ptr<uint8_t>(), syn.len}));
    });
}

// Returns the buffered detector rows converted by bytes_rows; it takes shared access because it
// only reads the window.
PyObject* detector_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"detector_history", {}, 0};
    return run_method<SharedAccess, 0>(sig, flag(self), args, nargs, kwnames, [&](PyObject**) -> PyObject* { return bytes_rows(sliding_window_detector_history(rec(self))); });
}

// Parses its (empty) arguments and takes the exclusive flag itself instead of going through
// run_method. When ok() fails, the exception is already set.
PyObject* flush(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"flush", {}, 0};
    if (!parse_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveAccess access(flag(self));
    if (!access.ok()) return nullptr;
    sliding_window_flush(rec(self));
    Py_RETURN_NONE;
}


// Every property has a null setter, so each one is read-only from Python.
PyGetSetDef getset[] = {
    {"n_checks", get_member<Record, &Record::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<Record, &Record::n_qubits>, nullptr, nullptr, nullptr},
    {"window_size", get_member<Record, &Record::window_size>, nullptr, nullptr, nullptr},
    {"decay_factor", get_member<Record, &Record::decay_factor>, nullptr, nullptr, nullptr},
    {"current_round", get_member<Record, &Record::current_round>, nullptr, nullptr, nullptr},
    {"is_space_time", get_member<Record, &Record::is_space_time>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The null entry at the end terminates the method table.
PyMethodDef methods[] = {
    {"update", VELMOR_FASTCALL(update), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("update($self, round_syndrome)", "")},
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode($self, syndrome=None)",
                "Without a syndrome, decode the current window again (the window is not changed); with one,\n"
                "decode that syndrome alone with union-find and leave the window untouched.\n\n"
                "In the legacy decay mode the window \"is **not** a space-time temporal decoder\": it is a\n"
                "decay-weighted OR-like sum of the buffered rounds, not a detector-difference graph. Pass\n"
                "check_types, p_data and p_meas (or use SpaceTimeDecoder) for fault-tolerant decoding.")},
    {"detector_history", VELMOR_FASTCALL(detector_history), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("detector_history($self)", "")},
    {"flush", VELMOR_FASTCALL(flush), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("flush($self)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Expands to the extern declarations from registry.h, so the two definitions below are checked
// against what the registration table expects.
VELMOR_DECLARE_CLASS(SlidingWindowDecoder)

const ClassDef SlidingWindowDecoder_class = {
    "SlidingWindowDecoder",
    "SlidingWindowDecoder(check_to_qubits, n_qubits=None, window_size=10, decay_factor=0.8, check_types=None, "
    "p_data=None, p_meas=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<Record>,
    methods,
    getset,
};
// Starts null. Registration::cache holds the address of this slot, so the type can be stored in it
// once created.
PyObject* SlidingWindowDecoder_type_cache = nullptr;

}  // namespace velmor::py
