// GNNPredecoder: one graph network, applied to DetectorGraph objects,
// trained on the caller's samples and stored as a weight file.
#include <string>

#include "neural/gnn_model.h"
#include "neural/gnn_training.h"
#include "neural/gnn_weights.h"
#include "python/binding.h"
#include "python/neural_args.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Obj = Object<GnnModel>;
// Returns the GnnModel stored in a GNNPredecoder instance; every method below reaches the model
// only through this and only after taking the access flag from `flag`.
inline GnnModel& model_of(PyObject* self) { return record_of<GnnModel>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<GnnModel>(self); }

// Converts each double to a Python float in order, so the list has exactly values.size() items; if
// a float cannot be made, the half-filled list is left to OwnedRef and nullptr goes back with the
// exception set.
PyObject* float_list(const std::vector<double>& values) {
    OwnedRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* v = PyFloat_FromDouble(values[i]);
        if (!v) return nullptr;
        // PyList_SET_ITEM steals the new reference to v, so v needs no separate release.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    return list.release();
}

// Reads one Python float or float-like value for conv_sequence; false means an exception is
// pending.
bool float_of(PyObject* o, double* out) {
    const double v = PyFloat_AsDouble(o);
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only a pending error
    // marks failure; an input of -1.0 still yields true with *out = -1.0.
    if (v == -1.0 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

// A sequence (not str) of sequences (not str) of floats.
bool conv_targets(PyObject* o, const char* name, std::vector<std::vector<double>>* out) {
    // Each outer item becomes its own vector<double> through float_of, so rows may have different
    // lengths at this stage.
    auto inner = [](PyObject* item, std::vector<double>* t) { return conv_sequence(item, t, float_of); };
    if (conv_sequence(o, out, inner)) return true;
    // The argument name is attached only on failure, after conv_sequence has already set the
    // exception.
    add_argument_note(name);
    return false;
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // All four sizes are required; the last number counts the required parameters, as the
    // HybridCascadeDecoder signature shows.
    static const Signature sig{"GNNPredecoder.__new__", {"node_feat_dim", "edge_feat_dim", "hidden_size", "n_layers"}, 4};
    PyObject* a[4];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        uint64_t node_dim, edge_dim, hidden, layers;
        // Every size must convert to an unsigned 64-bit value; the first one that fails stops the
        // chain and its exception is returned.
        if (!conv_u64(a[0], "node_feat_dim", &node_dim) || !conv_u64(a[1], "edge_feat_dim", &edge_dim) ||
            !conv_u64(a[2], "hidden_size", &hidden) || !conv_u64(a[3], "n_layers", &layers))
            return nullptr;
        return wrap_record(type, new GnnModel(build_gnn_model(node_dim, edge_dim, hidden, layers)));
    });
}

PyObject* save_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"save_weights", {"path"}, 1};
    // Saving only reads the model (save_model_weights takes a const reference), so shared access
    // is enough.
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        return save_model_weights(model_of(self), a[0]);
    });
}

PyObject* load_weights(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"load_weights", {"path"}, 1};
    // Loading overwrites the model through a non-const reference, so it needs exclusive access.
    return run_method<ExclusiveAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        return load_model_weights(model_of(self), a[0]);
    });
}

PyObject* forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"forward", {"graph"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        GraphArg graph;
        if (!graph.convert(a[0], "graph")) return nullptr;
        auto w = gnn_forward(model_of(self), graph.graph());
        // A failed forward pass surfaces as ValueError carrying the model's own error text.
        if (!w) return raise_value_error(w.error());
        return float_list(*w);
    });
}

PyObject* train(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"train", {"graphs", "targets", "n_epochs"}, 3};
    return run_method<ExclusiveAccess, 3>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        std::vector<DetectorGraph> graphs;
        std::vector<std::vector<double>> targets;
        uint64_t n_epochs;
        // The graphs are copied out of their Python objects before training, and any conversion
        // failure returns before the model is touched.
        if (!conv_graph_copies(a[0], "graphs", &graphs) || !conv_targets(a[1], "targets", &targets) ||
            !conv_u64(a[2], "n_epochs", &n_epochs))
            return nullptr;
        // Training changes the model in place, which is why this method takes exclusive access; a
        // failed Status becomes ValueError.
        Status ok = with_signal_checks([&] { return gnn_train_epochs(model_of(self), graphs, targets, n_epochs); });
        if (!ok) return raise_value_error(ok.error());
        Py_RETURN_NONE;
    });
}

PyObject* predict_with_node_probs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"predict_with_node_probs", {"graph"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        GraphArg graph;
        if (!graph.convert(a[0], "graph")) return nullptr;
        auto r = gnn_predict_with_node_probs(model_of(self), graph.graph());
        if (!r) return raise_value_error(r.error());
        // The first vector becomes the tuple's first list and the second vector its second.
        OwnedRef weights(float_list(r->first));
        if (!weights) return nullptr;
        OwnedRef probs(float_list(r->second));
        if (!probs) return nullptr;
        // PyTuple_Pack takes its own references, so the two OwnedRefs can drop theirs when the
        // lambda returns.
        return PyTuple_Pack(2, weights.get(), probs.get());
    });
}

// The setters store any float; the next training call reads it.
template <double GnnModel::*Field>
int set_rate(PyObject* self, PyObject* value, const char* name) {
    // Python passes a null value for `del obj.attr`; deletion is refused with TypeError.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "can't delete attribute");
        return -1;
    }
    // Access is taken before the value is converted, so a busy model is refused even when the
    // value is valid.
    ExclusiveAccess access(flag(self));
    if (!access.ok()) return -1;
    double v;
    if (!conv_f64(value, name, &v)) return -1;
    // The pointer-to-member picks which rate field is written, so one body serves both setters.
    model_of(self).*Field = v;
    return 0;
}

int set_learning_rate(PyObject* self, PyObject* value, void*) {
    // "lr" is the argument name used in a conversion error.
    return set_rate<&GnnModel::learning_rate>(self, value, "lr");
}
// l2_lambda's conversion errors name the argument "val".
int set_l2_lambda(PyObject* self, PyObject* value, void*) { return set_rate<&GnnModel::l2_lambda>(self, value, "val"); }

// Every method uses the fastcall convention; the all-null entry ends the table.
PyMethodDef methods[] = {
    {"save_weights", VELMOR_FASTCALL(save_weights), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("save_weights($self, path)", "")},
    {"load_weights", VELMOR_FASTCALL(load_weights), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("load_weights($self, path)", "")},
    {"forward", VELMOR_FASTCALL(forward), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("forward($self, graph)", "")},
    {"train", VELMOR_FASTCALL(train), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("train($self, graphs, targets, n_epochs)", "")},
    {"predict_with_node_probs", VELMOR_FASTCALL(predict_with_node_probs), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("predict_with_node_probs($self, graph)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// Both rates are read through get_member and written only through set_rate, which holds exclusive
// access.
PyGetSetDef getset[] = {
    {"learning_rate", get_member<GnnModel, &GnnModel::learning_rate>, set_learning_rate, nullptr, nullptr},
    {"l2_lambda", get_member<GnnModel, &GnnModel::l2_lambda>, set_l2_lambda, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(GNNPredecoder)

PyObject* save_model_weights(const GnnModel& model, PyObject* path_arg) {
    std::string path;
    if (!conv_str(path_arg, "path", &path)) return nullptr;
    Status ok = gnn_save_weights(model, path);
    // A failed save becomes RuntimeError, not the ValueError used by forward and train.
    if (!ok) return raise(PyExc_RuntimeError, ok.error());
    Py_RETURN_NONE;
}

PyObject* load_model_weights(GnnModel& model, PyObject* path_arg) {
    std::string path;
    if (!conv_str(path_arg, "path", &path)) return nullptr;
    // gnn_load_weights reports failure by returning an error value, so a truthy result means the
    // load failed.
    if (auto err = gnn_load_weights(model, path)) return raise(PyExc_RuntimeError, err->message);
    Py_RETURN_NONE;
}

bool GnnArg::convert(PyObject* o, const char* name) {
    // Until the class is registered the type cache is null, and every object is refused;
    // PyObject_TypeCheck also accepts subclasses.
    if (!GNNPredecoder_type_cache || !PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(GNNPredecoder_type_cache))) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'GNNPredecoder'", Py_TYPE(o)->tp_name);
        add_argument_note(name);
        return false;
    }
    // The access stays held in access_ for the whole life of this GnnArg, so model_ is used only
    // while it is held.
    access_.emplace(flag(o));
    if (!access_->ok()) return false;
    model_ = &model_of(o);
    return true;
}

// Wires the GNNPredecoder Python type: no docstring, the instance size, the constructor,
// deallocation of the GnnModel record, and both tables.
const ClassDef GNNPredecoder_class = {
    "GNNPredecoder",
    "GNNPredecoder(node_feat_dim, edge_feat_dim, hidden_size, n_layers)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<GnnModel>,
    methods,
    getset,
};
// Stays null until registration fills it; GnnArg::convert depends on that value.
PyObject* GNNPredecoder_type_cache = nullptr;

}  // namespace velmor::py
