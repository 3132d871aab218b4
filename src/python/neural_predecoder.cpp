// NeuralPredecoder: the dense predecoder's prediction and online training.
// Every method keeps the GIL; training holds the object exclusively.
#include <algorithm>
#include <string>

#include "neural/neural_predecoder.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Record = NeuralPredecoder;
using Obj = Object<Record>;
inline Record& record(PyObject* self) { return record_of<Record>(self); }
inline AccessFlag& flag(PyObject* self) { return flag_of<Record>(self); }

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // All four arguments are required, but the two hidden sizes are read as optionals and passed
    // on unchanged to build_neural_predecoder.
    static const Signature sig{"NeuralPredecoder.__new__", {"n_input", "n_output", "n_hidden1", "n_hidden2"}, 4};
    PyObject* a[4];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        uint64_t n_input, n_output;
        std::optional<uint64_t> n_hidden1, n_hidden2;
        if (!conv_u64(a[0], "n_input", &n_input) || !conv_u64(a[1], "n_output", &n_output) ||
            !conv_opt_u64(a[2], "n_hidden1", &n_hidden1) || !conv_opt_u64(a[3], "n_hidden2", &n_hidden2))
            return nullptr;
        return wrap_record(type, new Record(build_neural_predecoder(n_input, n_output, n_hidden1, n_hidden2)));
    });
}

// The checks predict and decode share, then the probabilities; nullopt with
// the exception set when a check fails.
std::optional<std::vector<double>> probabilities(PyObject* self, PyObject* arg) {
    ArrayView syn;
    ArrayHolds holds;
    // A failed conversion or hold returns nullopt with that exception already set. The caller
    // returns nullptr without raising again.
    if (!conv_u8_1d(arg, "syndrome", &syn) || !holds.read(syn)) return std::nullopt;
    const Record& net = record(self);
    if (!syn.contiguous) {
        raise_not_contiguous("Invalid syndrome: {}");
        return std::nullopt;
    }
    // For example, with n_input 16 and a 15-byte syndrome, this raises "Syndrome length 15 !=
    // n_input 16".
    if (syn.len != net.n_input) {
        raise_value_error("Syndrome length " + std::to_string(syn.len) + " != n_input " + std::to_string(net.n_input));
        return std::nullopt;
    }
    // mlp_predict gets the syndrome as one flat span and returns one probability per output.
    return mlp_predict(net, {syn.ptr<uint8_t>(), syn.len});
}

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"predict", {"syndrome"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        auto p = probabilities(self, a[0]);
        if (!p) return nullptr;
        // The output size comes from the returned vector, not from n_output. If the allocation
        // fails, out is null with an exception set and is returned as is.
        PyObject* out = new_f64_1d(p->size());
        if (out) std::copy(p->begin(), p->end(), f64_data(out));
        return out;
    });
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"decode", {"syndrome"}, 1};
    return run_method<SharedAccess, 1>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        auto p = probabilities(self, a[0]);
        if (!p) return nullptr;
        PyObject* out = new_u8_1d(p->size(), false);
        if (out)
            std::transform(p->begin(), p->end(), u8_data(out), [](double v) { return uint8_t{v >= 0.5}; });
        return out;
    });
}

PyObject* train(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"train", {"syndromes", "corrections", "n_epochs", "learning_rate"}, 4};
    // Exclusive access, because mlp_train updates the network's weights. Both arrays are taken as
    // flat 1-D byte arrays.
    return run_method<ExclusiveAccess, 4>(sig, flag(self), args, nargs, kwnames, [&](PyObject** a) -> PyObject* {
        ArrayView syn, cor;
        ArrayHolds holds;
        uint64_t n_epochs;
        double learning_rate;
        // Each array is held right after its own conversion, so a later failure still leaves the
        // earlier hold to be released by holds.
        if (!conv_u8_1d(a[0], "syndromes", &syn) || !holds.read(syn) || !conv_u8_1d(a[1], "corrections", &cor) ||
            !holds.read(cor) || !conv_u64(a[2], "n_epochs", &n_epochs) ||
            !conv_f64(a[3], "learning_rate", &learning_rate))
            return nullptr;
        if (!syn.contiguous) return raise_not_contiguous("Invalid syndromes: {}");
        if (!cor.contiguous) return raise_not_contiguous("Invalid corrections: {}");
        // The spans point into the held arrays, which stay held until the lambda returns. The call
        // returns None.
        with_signal_checks([&] {
            mlp_train(record(self), {syn.ptr<uint8_t>(), syn.len}, {cor.ptr<uint8_t>(), cor.len}, n_epochs,
                      learning_rate);
        });
        Py_RETURN_NONE;
    });
}

PyMethodDef methods[] = {
    {"train", VELMOR_FASTCALL(train), VELMOR_FASTCALL_FLAGS,
     VELMOR_DOC("train($self, syndromes, corrections, n_epochs, learning_rate)", "")},
    {"predict", VELMOR_FASTCALL(predict), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("predict($self, syndrome)", "")},
    {"decode", VELMOR_FASTCALL(decode), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("decode($self, syndrome)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// All four sizes are read-only members of the record.
PyGetSetDef getset[] = {
    {"n_input", get_member<Record, &Record::n_input>, nullptr, nullptr, nullptr},
    {"n_output", get_member<Record, &Record::n_output>, nullptr, nullptr, nullptr},
    {"n_hidden1", get_member<Record, &Record::n_hidden1>, nullptr, nullptr, nullptr},
    {"n_hidden2", get_member<Record, &Record::n_hidden2>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(NeuralPredecoder)

const ClassDef NeuralPredecoder_class = {
    "NeuralPredecoder",
    "NeuralPredecoder(n_input, n_output, n_hidden1, n_hidden2)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<Record>,
    methods,
    getset,
};
PyObject* NeuralPredecoder_type_cache = nullptr;

}  // namespace velmor::py
