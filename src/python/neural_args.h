// Arguments shared by the neural classes: DetectorGraph and GNNPredecoder
// objects passed to other methods, and the per-check position and type lists.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "neural/detector_graph.h"
#include "neural/gnn_model.h"
#include "python/binding.h"

namespace velmor::py {

// A graph argument read under shared access for as long as this lives.
// convert() refuses anything but a DetectorGraph with a TypeError naming the
// argument, and a graph in exclusive use with "Already mutably borrowed".
class GraphArg {
public:
    bool convert(PyObject* o, const char* name);
    const DetectorGraph& graph() const { return *graph_; }

private:
    std::optional<SharedAccess> access_;
    const DetectorGraph* graph_ = nullptr;
};

// A sequence (not str) of DetectorGraph objects, each copied whole under
// shared access, so the caller's graphs are free again once this returns.
bool conv_graph_copies(PyObject* o, const char* name, std::vector<DetectorGraph>* out);

// A GNNPredecoder argument whose model is held exclusively for as long as
// this lives: TypeError naming the argument and the class for another
// object, "Already borrowed" for a model in use.
class GnnArg {
public:
    bool convert(PyObject* o, const char* name);
    GnnModel& model() const { return *model_; }

private:
    std::optional<ExclusiveAccess> access_;
    GnnModel* model_ = nullptr;
};

// The weight-file methods of every class that owns a model: the path as a
// str, failures as RuntimeError with the file's error text.
PyObject* save_model_weights(const GnnModel& model, PyObject* path);
PyObject* load_model_weights(GnnModel& model, PyObject* path);

// None, or a sequence (not str) of (x, y) pairs of numbers.
bool conv_check_positions(PyObject* o, const char* name, std::optional<std::vector<std::pair<double, double>>>* out);
// None, or a sequence of Python or NumPy booleans (integers refused).
bool conv_check_types(PyObject* o, const char* name, std::optional<std::vector<bool>>* out);

}  // namespace velmor::py
