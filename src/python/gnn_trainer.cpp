// GNNTrainer: deterministic training data from a code's check lists, and the
// learning-rate search on a GNNPredecoder's model in place.
#include <string>

#include "neural/gnn_trainer.h"
#include "python/binding.h"
#include "python/neural_args.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<GnnTrainer>;
// The trainer is reached only through a const reference, so none of its methods change it, and
// each takes shared access.
inline const GnnTrainer& trainer_of(PyObject* self) { return record_of<GnnTrainer>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<GnnTrainer>(self); }

// All three arguments are required and are converted straight into the fields of one GnnTrainer,
// which then moves into the heap record.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const Signature sig{"GNNTrainer.__new__", {"check_to_qubits", "n_qubits", "error_rate"}, 3};
    PyObject* a[3];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        GnnTrainer t;
        if (!conv_check_lists(a[0], "check_to_qubits", &t.check_to_qubits) || !conv_u64(a[1], "n_qubits", &t.n_qubits) ||
            !conv_f64(a[2], "error_rate", &t.error_rate))
            return nullptr;
        return wrap_record(type, new GnnTrainer(std::move(t)));
    });
}

// Converts a training result into a Python float, or raises ValueError with its error text.
PyObject* result_of(const Result<double>& r) {
    if (!r) return raise_value_error(r.error());
    return PyFloat_FromDouble(r.value());
}

// The trainer is only read, but the GNNPredecoder passed as gnn is trained in place through the
// access that GnnArg holds on it.
PyObject* train(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"train", {"gnn", "n_samples", "n_epochs"}, 3};
    return run_method<SharedAccess, 3>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        GnnArg gnn;
        uint64_t n_samples, n_epochs;
        // gnn is converted first; if it is the wrong type or busy, the numeric arguments are never
        // read.
        if (!gnn.convert(a[0], "gnn") || !conv_u64(a[1], "n_samples", &n_samples) ||
            !conv_u64(a[2], "n_epochs", &n_epochs))
            return nullptr;
        // The returned value is the loss that gnn_trainer_train reports, passed on as a float.
        return result_of(
            with_signal_checks([&] { return gnn_trainer_train(trainer_of(self), gnn.model(), n_samples, n_epochs); }));
    });
}

// The same flow as train, with a fourth required argument, max_bp_iter, passed to
// gnn_trainer_train_bp.
PyObject* train_bp(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"train_bp", {"gnn", "n_samples", "n_epochs", "max_bp_iter"}, 4};
    return run_method<SharedAccess, 4>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        GnnArg gnn;
        uint64_t n_samples, n_epochs, max_bp_iter;
        if (!gnn.convert(a[0], "gnn") || !conv_u64(a[1], "n_samples", &n_samples) ||
            !conv_u64(a[2], "n_epochs", &n_epochs) || !conv_u64(a[3], "max_bp_iter", &max_bp_iter))
            return nullptr;
        return result_of(with_signal_checks(
            [&] { return gnn_trainer_train_bp(trainer_of(self), gnn.model(), n_samples, n_epochs, max_bp_iter); }));
    });
}

// Builds a dataset from the trainer's checks and returns only its size; the samples themselves are
// dropped.
PyObject* generate_dataset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"generate_dataset", {"n_samples"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        uint64_t n_samples;
        if (!conv_u64(a[0], "n_samples", &n_samples)) return nullptr;
        auto samples = with_signal_checks([&] { return gnn_trainer_generate_dataset(trainer_of(self), n_samples); });
        if (!samples) return raise_value_error(samples.error());
        // The count is returned as a Python int through py_u64.
        return py_u64(samples->size());
    });
}

// Three fastcall methods with French docstrings; the null entry ends the table.
PyMethodDef methods[] = {
    {"train", VELMOR_FASTCALL(train), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("train($self, gnn, n_samples, n_epochs)",
                "Entraîne un GNNPredecoder et retourne la loss finale.\n"
                "\n"
                "Args:\n"
                "    gnn: GNNPredecoder à entraîner (modifié en place)\n"
                "    n_samples: nombre d'exemples de training à générer\n"
                "    n_epochs: nombre d'epochs d'entraînement\n"
                "\n"
                "Returns:\n"
                "    Loss MSE moyenne sur le dernier epoch.")},
    {"train_bp", VELMOR_FASTCALL(train_bp), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("train_bp($self, gnn, n_samples, n_epochs, max_bp_iter)",
                "Entraîne un GNNPredecoder avec cibles marginales BP et retourne la loss finale.\n"
                "\n"
                "Args:\n"
                "    gnn: GNNPredecoder à entraîner (modifié en place)\n"
                "    n_samples: nombre d'exemples de training à générer\n"
                "    n_epochs: nombre d'epochs d'entraînement\n"
                "    max_bp_iter: nombre d'itérations BP pour les marginales (défaut: 20)\n"
                "\n"
                "Returns:\n"
                "    Loss MSE moyenne sur le dernier epoch.")},
    {"generate_dataset", VELMOR_FASTCALL(generate_dataset), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("generate_dataset($self, n_samples)", "Génère un dataset de training et retourne la taille.")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(GNNTrainer)

const ClassDef GNNTrainer_class = {
    "GNNTrainer",
    "GNNTrainer(check_to_qubits, n_qubits, error_rate)",
    "Wrapper Python du trainer GNN : génère des données de training et entraîne un GNNPredecoder.",
    sizeof(Obj),
    construct,
    object_dealloc<GnnTrainer>,
    methods,
    nullptr,
};
// Null until the class is registered.
PyObject* GNNTrainer_type_cache = nullptr;

}  // namespace velmor::py
