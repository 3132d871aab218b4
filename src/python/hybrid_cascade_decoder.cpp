// HybridCascadeDecoder: union-find first, blossom or BP-OSD for the shots it
// declines, with the cascade's counters as properties.
#include "composite/cascade.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<HybridCascadeCore>;
// Reaches the cascade record stored in the instance; the decode paths read it only after taking
// its access flag.
inline HybridCascadeCore& core(PyObject* self) { return record_of<HybridCascadeCore>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<HybridCascadeCore>(self); }

// ---- constructor -------------------------------------------------------------

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Only check_to_qubits is required; the other five may be omitted and then stay empty
    // optionals.
    static const Signature sig{"HybridCascadeDecoder.__new__",
                               {"check_to_qubits", "n_qubits", "edge_weights", "max_accept_weight", "escalation",
                                "error_rate"},
                               1};
    // Six slots, one for each parameter, whether it was given or not.
    PyObject* a[6];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits, max_accept_weight;
        std::optional<std::vector<double>> weights;
        std::optional<std::string> escalation;
        std::optional<double> error_rate;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            !conv_opt_f64_vec(a[2], "edge_weights", &weights) ||
            !conv_opt_u64(a[3], "max_accept_weight", &max_accept_weight) ||
            !conv_opt_str(a[4], "escalation", &escalation) || !conv_opt_f64(a[5], "error_rate", &error_rate))
            return nullptr;
        // Without an escalation argument, the blossom branch is chosen.
        const std::string which = escalation.value_or("blossom");
        std::unique_ptr<HybridCascadeCore> built;
        // On the bposd branch edge_weights is not passed on, and error_rate falls back to 0.01
        // when omitted.
        if (which == "bposd") {
            auto r = build_cascade_bposd_decoder(std::move(checks), n_qubits, max_accept_weight,
                                                 error_rate.value_or(0.01));
            // Only the bposd builder reports failure through a Result; its error becomes
            // ValueError.
            if (!r) return raise_value_error(r.error());
            built = std::move(r).value();
        } else if (which == "blossom") {
            built = build_cascade_decoder(std::move(checks), n_qubits, std::move(weights), max_accept_weight);
        } else {
            // Any other name, such as "mwpm", is refused here, naming both accepted values.
            return raise_value_error("Unknown escalation decoder '" + which + "': expected 'blossom' or 'bposd'");
        }
        // The built core is released from its unique_ptr to wrap_record.
        return wrap_record(type, built.release());
    });
}

// ---- methods -------------------------------------------------------------------

// decode and decode_timed: `timed` adds the max_latency_ms argument.
PyObject* decode_single(bool timed, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Both signatures are static; `timed` picks one, and a[1] is left unused for plain decode.
    static const Signature plain{"decode", {"syndrome"}, 1};
    static const Signature with_budget{"decode_timed", {"syndrome", "max_latency_ms"}, 2};
    // A single decode takes exclusive access, while batch_decode below takes only shared access.
    return run_method<ExclusiveAccess, 2>(timed ? with_budget : plain, flag(self), args, nargs, kwnames,
                                          [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        // 0.0 is only the starting value; the budget is read only on the timed path.
        double budget = 0.0;
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        // The budget converts after the syndrome, so a bad syndrome is reported first.
        if (timed && !conv_f64(a[1], "max_latency_ms", &budget)) return nullptr;
        const HybridCascadeCore& c = core(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome: {}");
        // The length must equal n_checks exactly; 5 bytes against n_checks 4 gives "Syndrome
        // length 5 != n_checks 4".
        if (syn.len != c.n_checks)
            return raise_value_error("Syndrome length " + std::to_string(syn.len) + " != n_checks " +
                                     std::to_string(c.n_checks));
        const std::span<const uint8_t> s{syn.ptr<uint8_t>(), syn.len};
        // The decoded vector becomes the returned 1-D uint8 array through adopt_u8_1d.
        return adopt_u8_1d(timed ? cascade_decode_timed(c, s, budget) : cascade_decode(c, s));
    });
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return decode_single(false, self, args, nargs, kwnames);
}
PyObject* decode_timed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return decode_single(true, self, args, nargs, kwnames);
}

PyObject* decode_batch(bool timed, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature plain{"batch_decode", {"syndromes"}, 1};
    static const Signature with_budget{"batch_decode_timed", {"syndromes", "max_latency_ms"}, 2};
    // Batch decoding runs under shared access, unlike single decode.
    return run_method<SharedAccess, 2>(timed ? with_budget : plain, flag(self), args, nargs, kwnames,
                                       [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        double budget = 0.0;
        if (!conv_u8_2d(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        if (timed && !conv_f64(a[1], "max_latency_ms", &budget)) return nullptr;
        const HybridCascadeCore& c = core(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        // check_batch_width requires every row to be n_checks wide; the row count comes from the
        // first dimension.
        if (!check_batch_width(syn, c.n_checks)) return nullptr;
        const size_t batch = static_cast<size_t>(syn.dims[0]);
        // Every row is written by the cascade: no zero fill first.
        OwnedRef out(new_u8_2d(batch, c.n_qubits, false));
        if (!out) return nullptr;
        {
            // The GIL is released only around the native decode; the input stays held by `holds`
            // and the output by `out`.
            ReleaseGil nogil;
            // The output span covers batch × n_qubits bytes, matching the array just made; an
            // untimed call passes no budget rather than a zero one.
            cascade_decode_batch_into(c, {syn.ptr<uint8_t>(), syn.len}, batch,
                                      {u8_data(out.get()), batch * static_cast<size_t>(c.n_qubits)},
                                      timed ? std::optional<double>(budget) : std::nullopt);
        }
        return out.release();
    });
}

PyObject* batch_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return decode_batch(false, self, args, nargs, kwnames);
}
PyObject* batch_decode_timed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return decode_batch(true, self, args, nargs, kwnames);
}

// ---- properties ----------------------------------------------------------------

template <auto Counter>
PyObject* get_counter(PyObject* self, void*) {
    // Each counter is read with load() under shared access, so the value reflects the calls made
    // so far.
    return read_shared<HybridCascadeCore>(self, [](const HybridCascadeCore& c) { return to_python((c.*Counter).load()); });
}

// Derived figures come from a free function of the core, returned as a Python value.
template <double (*Fn)(const HybridCascadeCore&)>
PyObject* get_rate(PyObject* self, void*) {
    return read_shared<HybridCascadeCore>(self, [](const HybridCascadeCore& c) { return to_python(Fn(c)); });
}

// Every entry has a null setter, so all seven properties are read-only.
PyGetSetDef getset[] = {
    {"n_qubits", get_member<HybridCascadeCore, &HybridCascadeCore::n_qubits>, nullptr, nullptr, nullptr},
    {"n_checks", get_member<HybridCascadeCore, &HybridCascadeCore::n_checks>, nullptr, nullptr, nullptr},
    {"prefilter_hits", get_counter<&HybridCascadeCore::prefilter_hits>, nullptr, nullptr, nullptr},
    {"escalations", get_counter<&HybridCascadeCore::escalations>, nullptr, nullptr, nullptr},
    {"prefilter_wall_us", get_rate<cascade_prefilter_wall_us>, nullptr,
     "Cumulative wall-clock microseconds spent in the pre-filter phase\n"
     "across every `decode`/`decode_timed`/`batch_decode`/`batch_decode_timed`\n"
     "call so far on this decoder instance.",
     nullptr},
    {"escalation_wall_us", get_rate<cascade_escalation_wall_us>, nullptr,
     "Cumulative wall-clock microseconds spent in the escalation decoder\n"
     "(Blossom or BP-OSD) across every decode call so far.",
     nullptr},
    {"prefilter_hit_rate", get_rate<cascade_prefilter_hit_rate>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Four fastcall methods: single and batch decode, each with a timed form.
PyMethodDef methods[] = {
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {"decode_timed", VELMOR_FASTCALL(decode_timed), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_timed($self, syndrome, max_latency_ms)", "")},
    {"batch_decode", VELMOR_FASTCALL(batch_decode), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode($self, syndromes)",
                "`batch_decode(syndromes: np.ndarray) -> np.ndarray`\n\n"
                "Batch cascade decode \u2014 runs the Union-Find pre-filter in parallel\n"
                "across the whole batch, then escalates only the syndromes UF\n"
                "declines. See [`HybridCascadeDecoder::batch_decode`].")},
    {"batch_decode_timed", VELMOR_FASTCALL(batch_decode_timed), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode_timed($self, syndromes, max_latency_ms)",
                "`batch_decode_timed(syndromes, max_latency_ms) -> np.ndarray`\n\n"
                "Batch cascade decode with a wall-clock deadline (ms) on every\n"
                "escalation. See [`HybridCascadeDecoder::batch_decode_timed`].")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(HybridCascadeDecoder)

const ClassDef HybridCascadeDecoder_class = {
    "HybridCascadeDecoder",
    "HybridCascadeDecoder(check_to_qubits, n_qubits=None, edge_weights=None, max_accept_weight=None, "
    "escalation=None, error_rate=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<HybridCascadeCore>,
    methods,
    getset,
};
// Null until the class is registered.
PyObject* HybridCascadeDecoder_type_cache = nullptr;

}  // namespace velmor::py
