// Training data for the graph network and the trainer that uses it.  Error
// patterns come from a fixed two-index formula, not a random generator, so a
// trainer always produces the same samples.  Labels: the blossom decoder's
// correction (1.0 on a corrected qubit, 0.25 next to one, else 0.0), or the
// belief-propagation error probability of each edge's qubit.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "neural/detector_graph.h"
#include "neural/gnn_model.h"

namespace velmor {

struct GnnTrainer {
    CheckLists check_to_qubits;
    uint64_t n_qubits = 0;
    double error_rate = 0.0;  // never validated: outside [0, 1] or NaN is accepted
};

struct GraphSample {
    DetectorGraph graph;
    std::vector<double> targets;  // one per graph edge
};

// Whether qubit i is in error in sample j: error_rate > ((9301 j + 49297 i)
// mod 2^64 mod 233280) / 233280.
bool sample_error(uint64_t j, uint64_t i, double error_rate);

// n_samples matching-labelled samples.  Fails when a check lists a qubit not
// below n_qubits (and samples are asked for); throws std::bad_alloc for
// sizes that cannot be held.
Result<std::vector<GraphSample>> gnn_trainer_generate_dataset(const GnnTrainer& trainer, uint64_t n_samples);

// The learning-rate search (gnn_training.h) on a matching-labelled dataset.
Result<double> gnn_trainer_train(const GnnTrainer& trainer, GnnModel& model, uint64_t n_samples, uint64_t n_epochs);

// The same on belief-propagation labels, from at most max_bp_iter sweeps.
// Fails with "invalid BP-OSD input in generate_dataset_bp_marginals: ..."
// when the belief-propagation decoder cannot be built on the check lists.
Result<double> gnn_trainer_train_bp(const GnnTrainer& trainer, GnnModel& model, uint64_t n_samples, uint64_t n_epochs,
                                    uint64_t max_bp_iter);

}  // namespace velmor
