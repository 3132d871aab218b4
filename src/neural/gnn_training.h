// Training of the graph network: online gradient descent with the backward
// pass written out for this architecture.  Parameters change during the pass
// (after every edge, node and message), every gradient from a mask or a
// transposed product is clipped to [-10, 10] with NaN as 0, and weight decay
// applies at every update.  The order of all of it is part of the contract:
// trained files depend on it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "neural/detector_graph.h"
#include "neural/gnn_model.h"

namespace velmor {

// Runs n_epochs passes over the samples in order.  Refuses lists of
// different lengths before any change; skips silently a sample whose target
// count is not its edge count; a graph that does not fit the model fails the
// call with the parameters as the earlier samples left them.  Stop points lie
// between steps, so a stopped run also leaves whole steps behind.
Status gnn_train_epochs(GnnModel& model, std::span<const DetectorGraph> graphs,
                        std::span<const std::vector<double>> targets, uint64_t n_epochs);

// Mean of (w - target)^2 over all samples' edges (unclamped targets), 0 when
// nothing is compared.
Result<double> gnn_mean_squared_error(const GnnModel& model, std::span<const DetectorGraph> graphs,
                                      std::span<const std::vector<double>> targets);

// Six trainings from the same start with rates max(r0, 1e-6) / 2^i; keeps the
// best strictly improving finite error, restores the entry learning rate and
// returns the lowest error seen.  A failed or stopped search leaves the model
// as it was.
Result<double> train_with_lr_search(GnnModel& model, std::span<const DetectorGraph> graphs,
                                    std::span<const std::vector<double>> targets, uint64_t n_epochs);

std::string mismatched_samples_message(uint64_t n_graphs, uint64_t n_targets);

}  // namespace velmor
