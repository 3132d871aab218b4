// Weight files: every parameter of a GnnModel as float64 safetensors tensors
// named layers.{i}.w_message ... edge_readout.b2.  A file fills an existing
// model of the same sizes; it never sizes or builds one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "neural/gnn_model.h"
#include "neural/safetensors.h"

namespace velmor {

struct WeightsError {
    enum class Kind { Io, Deserialize, TensorNotFound, DtypeMismatch, ShapeMismatch };
    Kind kind;
    std::string message;  // the full text, e.g. "Tensor not found: edge_readout.w1"
};

// The entries of a model in model order (layers, then the readout).
std::vector<TensorEntry> gnn_weight_entries(const GnnModel& model);

// Writes the whole file to a temporary file beside the target, flushes it to
// disk and renames it over the target, so a failure never destroys an
// existing file.  A symlinked path replaces the link's target; an existing
// file keeps its mode.  Failure: the system's error text ("... (os error N)").
Status gnn_save_weights(const GnnModel& model, const std::string& path);

// Reads every tensor of the model, checked in the model's order, into a
// staging copy and commits only when all are good: a failed load leaves the
// model unchanged.  Only parameter values change.
std::optional<WeightsError> gnn_load_weights(GnnModel& model, const std::string& path);

// The text of a failed system call: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace velmor
