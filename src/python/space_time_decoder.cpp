// SpaceTimeDecoder: rounds pushed one at a time, the window decoded on demand.
#include "common/fmt.h"
#include "history/space_time_decoder.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Record = velmor::SpaceTimeDecoder;
using Obj = Object<Record>;
// Every method reaches the wrapped record and its access flag through these two helpers.
inline Record& rec(PyObject* self) { return record_of<Record>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<Record>(self); }

// Unlike the legacy-capable decoders, five arguments are required here and only n_qubits may be
// omitted. As a result, this class always runs in space-time mode.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"SpaceTimeDecoder.__new__",
                               {"check_to_qubits", "check_types", "n_rounds", "p_data", "p_meas", "n_qubits"},
                               5};
    PyObject* a[6];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::vector<uint8_t> types;
        // The initial 0 is always overwritten, because conv_u64 runs unconditionally for the
        // required n_rounds.
        uint64_t n_rounds = 0;
        std::vector<double> p_data, p_meas;
        std::optional<uint64_t> n_qubits;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_u8_vec(a[1], "check_types", &types) ||
            !conv_u64(a[2], "n_rounds", &n_rounds) || !conv_f64_vec(a[3], "p_data", &p_data) ||
            !conv_f64_vec(a[4], "p_meas", &p_meas) || !conv_opt_u64(a[5], "n_qubits", &n_qubits))
            return nullptr;
        // Checking the sizes of check_types, p_data and p_meas against the code is left to
        // build_space_time_decoder. A failure comes back as its error text wrapped in a
        // ValueError.
        auto built = build_space_time_decoder(std::move(checks), types, n_qubits, n_rounds, p_data, p_meas);
        if (!built) return raise_value_error(built.error());
        return wrap_record(type, new Record(std::move(built).value()));
    });
}

// Buffers one round under exclusive access. It does not validate length here;
// space_time_push_round reports a wrong length as a Status error.
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"update", {"round_syndrome"}, 1};
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView round;
        ArrayHolds holds;
        if (!conv_u8_1d(a[0], "round_syndrome", &round) || !holds.read(round)) return nullptr;
        // Contiguity is checked here because the round is handed to the core as a raw pointer plus
        // length.
        if (!round.contiguous) return raise_not_contiguous("Invalid syndrome: {}");
        auto s = space_time_push_round(rec(self), {round.ptr<uint8_t>(), round.len});
        // A rejected round, for example 7 bytes when n_checks is 8, surfaces as a ValueError
        // carrying the core's message.
        if (!s) return raise_value_error(s.error());
        Py_RETURN_NONE;
    });
}

// Parses no arguments and then takes exclusive access directly, because clearing the buffered
// rounds changes the record.
PyObject* reset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"reset", {}, 0};
    if (!parse_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    ExclusiveAccess access(flag(self));
    if (!access.ok()) return nullptr;
    // After this call the decoder behaves as if newly constructed with the same code and
    // probabilities.
    space_time_clear_history(rec(self));
    Py_RETURN_NONE;
}

// Runs under shared access, so concurrent decode_history calls on one object are allowed while
// update and reset are held off.
PyObject* decode_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode_history", {}, 0};
    return run_method<SharedAccess, 0>(sig, flag(self), args, nargs, kwnames, [&](PyObject**) -> PyObject* { return u8_array_from(space_time_decode(rec(self))); });
}

// The fallback fields are atomic and read with load(). read_shared supplies the record to the
// lambda.
PyObject* get_last_decode_used_fallback(PyObject* s, void*) {
    return read_shared<Record>(s, [](Record& r) { return py_bool(r.last_decode_used_fallback.load()); });
}
PyObject* get_fallback_count(PyObject* s, void*) {
    return read_shared<Record>(s, [](Record& r) { return py_u64(r.fallback_count.load()); });
}

// All six properties are read-only. n_rounds is the configured window length, while
// n_rounds_buffered is a separate field read from the record.
PyGetSetDef getset[] = {
    {"n_checks", get_member<Record, &Record::n_checks>, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<Record, &Record::n_qubits>, nullptr, nullptr, nullptr},
    {"n_rounds", get_member<Record, &Record::n_rounds>, nullptr, nullptr, nullptr},
    {"n_rounds_buffered", get_member<Record, &Record::n_rounds_buffered>, nullptr, nullptr, nullptr},
    {"last_decode_used_fallback", get_last_decode_used_fallback, nullptr, nullptr, nullptr},
    {"fallback_count", get_fallback_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The null entry at the end terminates the method table.
PyMethodDef methods[] = {
    {"update", VELMOR_FASTCALL(update), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("update($self, round_syndrome)",
                "Ingest one raw syndrome round (one uint8 per check, all check types). Does not decode.\n\n"
                "Raises ValueError when the length does not match n_checks.")},
    {"reset", VELMOR_FASTCALL(reset), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("reset($self)", "Discard all buffered rounds, back to a fresh empty window.")},
    {"decode_history", VELMOR_FASTCALL(decode_history), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_history($self)",
                "Decode the buffered rounds: detectors are the XOR of consecutive rounds, matched on the\n"
                "3D (space x time) graph of each check type. When the matched correction is not\n"
                "syndrome-faithful to the final round, union-find decodes that round instead.\n\n"
                "Returns an all-zero correction when no rounds have been buffered.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Expands to the extern declarations in registry.h that the class definition and type cache below
// must match.
VELMOR_DECLARE_CLASS(SpaceTimeDecoder)

const ClassDef SpaceTimeDecoder_class = {
    "SpaceTimeDecoder",
    "SpaceTimeDecoder(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)",
    "Fault-tolerant temporal decoding over a window of syndrome rounds.\n\n"
    "Detectors are the XOR of consecutive rounds of each check, and they are matched on a\n"
    "three-dimensional (space x time) graph per check type, so measurement errors are told\n"
    "apart from data errors. This replaces the OR accumulation of the legacy modes of\n"
    "StreamingDecoder and SlidingWindowDecoder, which is not fault-tolerant.",
    sizeof(Obj),
    construct,
    object_dealloc<Record>,
    methods,
    getset,
};
// Null until the type is created. The registration table reaches it through its cache pointer.
PyObject* SpaceTimeDecoder_type_cache = nullptr;

}  // namespace velmor::py
