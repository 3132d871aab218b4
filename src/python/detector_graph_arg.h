// DetectorGraph objects as arguments of other classes' methods.
#pragma once

#include <optional>

#include "neural/detector_graph.h"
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

}  // namespace velmor::py
