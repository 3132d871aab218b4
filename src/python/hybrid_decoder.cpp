// HybridDecoder: sparse blossom matching steered shot by shot by the graph
// network, beside the matcher's own costs and a defect-count heuristic.
#include <string>

#include "common/fmt.h"
#include "neural/hybrid_decoder.h"
#include "python/binding.h"
#include "python/neural_args.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<HybridDecoderCore>;
// core_of reaches the HybridDecoderCore stored inside the Python object, and flag reaches that
// object's access flag; every method below goes through these two.
inline HybridDecoderCore& core_of(PyObject* self) { return record_of<HybridDecoderCore>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<HybridDecoderCore>(self); }

// Builds the error text for a per-check list that is too short. For example,
// too_few("check_positions", 3, 5) gives "check_positions has 3 entries but there are 5 checks".
std::string too_few(const char* what, size_t got, size_t n) {
    return std::string(what) + " has " + std::to_string(got) + " entries but there are " + std::to_string(n) +
           " checks";
}

// Parses up to seven arguments, of which only check_to_qubits is required. The other six are read
// as optionals, and any left unset are handed on as empty to build_hybrid_decoder.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"HybridDecoder.__new__",
                               {"check_to_qubits", "n_qubits", "check_positions", "check_types", "base_weights",
                                "gnn_hidden_size", "gnn_n_layers"},
                               1};
    // Holds one slot per name in sig, in the same order. The conversions below index the slots by
    // that position.
    PyObject* a[7];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits, hidden, layers;
        std::optional<std::vector<std::pair<double, double>>> positions;
        std::optional<std::vector<bool>> types;
        std::optional<std::vector<double>> base;
        // The conversions run in argument order and stop at the first failure, which leaves that
        // conversion's exception set. So the error names the earliest bad argument.
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            !conv_check_positions(a[2], "check_positions", &positions) ||
            !conv_check_types(a[3], "check_types", &types) || !conv_opt_f64_vec(a[4], "base_weights", &base) ||
            !conv_opt_u64(a[5], "gnn_hidden_size", &hidden) || !conv_opt_u64(a[6], "gnn_n_layers", &layers))
            return nullptr;
        // The graph reads one position and one type per check.
        if (positions && positions->size() < checks.size())
            return raise_value_error(too_few("check_positions", positions->size(), checks.size()));
        // Only lists that are too short are refused. With 4 checks, 3 types raises ValueError,
        // while 5 types passes on to build_hybrid_decoder.
        if (types && types->size() < checks.size())
            return raise_value_error(too_few("check_types", types->size(), checks.size()));
        // The checks and the three optional lists are moved into the builder. The new core is
        // heap-allocated and handed to wrap_record. The ClassDef at the bottom pairs this type
        // with object_dealloc<HybridDecoderCore>.
        return wrap_record(type, new HybridDecoderCore(build_hybrid_decoder(std::move(checks), n_qubits,
                                                                            std::move(positions), std::move(types),
                                                                            std::move(base), hidden, layers)));
    });
}

// The single decodes: a contiguous one-dimensional uint8 array of n_checks bytes.
template <class Decode>
PyObject* decode_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Signature& sig,
                     Decode decode) {
    // Holds the object's access flag exclusively for the whole call, even though the call only
    // decodes. Only the syndrome argument is taken.
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        // The array is held for reading right after conversion, and stays held until holds goes
        // out of scope at the end of the lambda.
        if (!conv_u8_1d(a[0], "syndrome", &syn) || !holds.read(syn)) return nullptr;
        HybridDecoderCore& core = core_of(self);
        // The decoder reads ptr and len as one flat run of bytes, so a strided view is refused
        // before any pointer is taken.
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndrome: {}");
        // The length must equal n_checks exactly; hybrid_length_message supplies the text.
        if (syn.len != core.n_checks()) return raise_value_error(hybrid_length_message(syn.len, core.n_checks()));
        // decode returns either a correction or an error text, and the error text becomes a
        // ValueError.
        auto corr = decode(core, std::span<const uint8_t>(syn.ptr<uint8_t>(), syn.len));
        if (!corr) return raise_value_error(corr.error());
        // The correction is handed to u8_array_from, which builds the Python array returned to the
        // caller.
        return u8_array_from(*corr);
    });
}

// Three single-shot entry points share decode_one. They differ only in the core routine passed in:
// hybrid_decode, hybrid_decode_standard or hybrid_decode_heuristic.
PyObject* decode_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode_hybrid", {"syndrome"}, 1};
    return decode_one(self, args, nargs, kwnames, sig, hybrid_decode);
}
PyObject* decode_standard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode_standard", {"syndrome"}, 1};
    return decode_one(self, args, nargs, kwnames, sig, hybrid_decode_standard);
}
PyObject* decode_heuristic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode_heuristic", {"syndrome"}, 1};
    return decode_one(self, args, nargs, kwnames, sig, hybrid_decode_heuristic);
}

// Rows decoded one after another with the interpreter lock released; the
// syndrome array stays held for reading meanwhile.
PyObject* decode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const Signature& sig, HybridMode mode) {
    // conv_u8_any accepts any rank, so the explicit ndim check is what turns a 1-D or 3-D array
    // into the shape error. That error also covers a wrong second dimension: with 8 checks, a (10,
    // 7) array is refused.
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn;
        ArrayHolds holds;
        if (!conv_u8_any(a[0], "syndromes", &syn) || !holds.read(syn)) return nullptr;
        HybridDecoderCore& core = core_of(self);
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        if (syn.ndim != 2 || static_cast<uint64_t>(syn.dims[1]) != core.n_checks())
            return raise_value_error("Expected shape (batch, " + std::to_string(core.n_checks()) + "), got " +
                                     format_list(syn.shape()));
        // Each row is one shot, so the number of rows sets the number of output rows.
        const uint64_t shots = static_cast<uint64_t>(syn.dims[0]);
        // The output is allocated while the GIL is still held, because creating a Python array
        // needs it. The result is shots × n_qubits.
        OwnedRef out(new_u8_2d(shots, core.n_qubits, false));
        if (!out) return nullptr;
        Status status;
        {
            // Only the raw spans and the core are used inside this scope. The error is kept in
            // status and raised after the GIL is taken back at the closing brace, because setting
            // a Python exception needs the GIL.
            ReleaseGil nogil;
            status = hybrid_decode_batch_into(core, {syn.ptr<uint8_t>(), syn.len}, shots, mode,
                                              {u8_data(out.get()), static_cast<size_t>(shots * core.n_qubits)});
        }
        // On failure, out goes out of scope and drops the unfinished array.
        if (!status) return raise_value_error(status.error());
        // On success, release hands the new reference to the caller.
        return out.release();
    });
}

// The two batch entry points differ only in the HybridMode passed to hybrid_decode_batch_into.
PyObject* batch_decode_hybrid(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode_hybrid", {"syndromes"}, 1};
    return decode_batch(self, args, nargs, kwnames, sig, HybridMode::Hybrid);
}
PyObject* batch_decode_standard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"batch_decode_standard", {"syndromes"}, 1};
    return decode_batch(self, args, nargs, kwnames, sig, HybridMode::Standard);
}

// Writing weights only reads the model, so shared access is enough. Several saves of the same
// object can overlap with each other, but not with an exclusive call.
PyObject* save_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"save_weights", {"path"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        return save_model_weights(core_of(self).gnn_model, a[0]);
    });
}

// Loading overwrites gnn_model, so it takes exclusive access. Per neural_args.h, the path must be
// a str and file errors come back as RuntimeError.
PyObject* load_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"load_weights", {"path"}, 1};
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        return load_model_weights(core_of(self).gnn_model, a[0]);
    });
}

// All three arguments are required by sig. Training runs with the GIL held (there is no ReleaseGil
// here) and under exclusive access, because it changes the core's model.
PyObject* train(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"train", {"n_samples", "n_epochs", "error_rate"}, 3};
    return run_method<ExclusiveAccess, 3>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        uint64_t n_samples, n_epochs;
        double error_rate;
        if (!conv_u64(a[0], "n_samples", &n_samples) || !conv_u64(a[1], "n_epochs", &n_epochs) ||
            !conv_f64(a[2], "error_rate", &error_rate))
            return nullptr;
        // hybrid_train returns either a number or an error text. The number is returned as a
        // Python float, and the error text becomes a ValueError.
        auto r = with_signal_checks([&] { return hybrid_train(core_of(self), n_samples, n_epochs, error_rate); });
        if (!r) return raise_value_error(r.error());
        return PyFloat_FromDouble(*r);
    });
}

// Same shape as train, with a fourth required argument, max_bp_iter, passed on to hybrid_train_bp.
PyObject* train_bp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"train_bp", {"n_samples", "n_epochs", "error_rate", "max_bp_iter"}, 4};
    return run_method<ExclusiveAccess, 4>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        uint64_t n_samples, n_epochs, max_bp_iter;
        double error_rate;
        if (!conv_u64(a[0], "n_samples", &n_samples) || !conv_u64(a[1], "n_epochs", &n_epochs) ||
            !conv_f64(a[2], "error_rate", &error_rate) || !conv_u64(a[3], "max_bp_iter", &max_bp_iter))
            return nullptr;
        auto r = with_signal_checks(
            [&] { return hybrid_train_bp(core_of(self), n_samples, n_epochs, error_rate, max_bp_iter); });
        if (!r) return raise_value_error(r.error());
        return PyFloat_FromDouble(*r);
    });
}

// n_checks is a method on the core rather than a field, so it is read through read_shared with a
// lambda instead of get_member.
PyObject* get_n_checks(PyObject* self, void*) {
    return read_shared<HybridDecoderCore>(self, [](const HybridDecoderCore& c) { return py_u64(c.n_checks()); });
}

// Each entry pairs a Python name with its fastcall wrapper and a docstring built from a text
// signature and a body. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"decode_hybrid", VELMOR_FASTCALL(decode_hybrid), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_hybrid($self, syndrome)", "")},
    {"decode_standard", VELMOR_FASTCALL(decode_standard), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_standard($self, syndrome)", "")},
    {"decode_heuristic", VELMOR_FASTCALL(decode_heuristic), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("decode_heuristic($self, syndrome)", "")},
    {"batch_decode_hybrid", VELMOR_FASTCALL(batch_decode_hybrid), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode_hybrid($self, syndromes)", "")},
    {"batch_decode_standard", VELMOR_FASTCALL(batch_decode_standard), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("batch_decode_standard($self, syndromes)", "")},
    {"save_weights", VELMOR_FASTCALL(save_weights), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("save_weights($self, path)", "")},
    {"load_weights", VELMOR_FASTCALL(load_weights), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("load_weights($self, path)", "")},
    {"train", VELMOR_FASTCALL(train), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("train($self, n_samples, n_epochs, error_rate)",
                "Entraîne le GNN interne avec un générateur de dataset intégré.\n"
                "\n"
                "Args:\n"
                "    n_samples: nombre d'exemples de training à générer\n"
                "    n_epochs: nombre d'epochs d'entraînement\n"
                "    error_rate: taux d'erreur pour la génération de syndromes (défaut: 0.1)\n"
                "\n"
                "Returns:\n"
                "    Loss MSE moyenne sur le dernier epoch.")},
    {"train_bp", VELMOR_FASTCALL(train_bp), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("train_bp($self, n_samples, n_epochs, error_rate, max_bp_iter)",
                "Entraîne le GNN avec des cibles marginales BP (Belief Propagation).\n"
                "\n"
                "Args:\n"
                "    n_samples: nombre d'exemples de training à générer\n"
                "    n_epochs: nombre d'epochs d'entraînement\n"
                "    error_rate: taux d'erreur pour la génération de syndromes (défaut: 0.1)\n"
                "    max_bp_iter: nombre d'itérations BP (défaut: 20)\n"
                "\n"
                "Returns:\n"
                "    Loss MSE moyenne sur le dernier epoch.")},
    {nullptr, nullptr, 0, nullptr},
};

// Both attributes have a null setter, so they are read-only from Python.
PyGetSetDef getset[] = {
    {"n_checks", get_n_checks, nullptr, nullptr, nullptr},
    {"n_qubits", get_member<HybridDecoderCore, &HybridDecoderCore::n_qubits>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// HybridDecoder_class and HybridDecoder_type_cache below are the symbols that CLASS(HybridDecoder)
// in registry.cpp points at.
VELMOR_DECLARE_CLASS(HybridDecoder)

const ClassDef HybridDecoder_class = {
    "HybridDecoder",
    "HybridDecoder(check_to_qubits, n_qubits=None, check_positions=None, check_types=None, base_weights=None, "
    "gnn_hidden_size=None, gnn_n_layers=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<HybridDecoderCore>,
    methods,
    getset,
};
// Starts null and is handed, with HybridDecoder_class, to get_or_create_type in module_exec.
PyObject* HybridDecoder_type_cache = nullptr;

}  // namespace velmor::py
