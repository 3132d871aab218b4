// The hybrid decoder: sparse blossom matching whose per-qubit costs the graph
// network sets shot by shot.  The record and its operations serve the Python
// class, the tool server's "hybrid" family and the logical-error benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "matching/sparse_blossom.h"
#include "neural/detector_graph.h"
#include "neural/gnn_model.h"

namespace velmor {

struct HybridDecoderCore {
    GnnModel gnn_model;
    // Absent only with zero checks, where every decode is all zeros.
    std::optional<SparseBlossomDecoder> matcher;
    CheckLists check_to_qubits;
    // Per qubit, the checks holding it in increasing order (repeats kept).
    std::vector<std::vector<uint32_t>> qubit_to_checks;
    DetectorGraph detector_graph;
    std::optional<std::vector<std::pair<double, double>>> check_positions;
    std::optional<std::vector<bool>> check_types;
    std::optional<std::vector<double>> base_weights;
    uint64_t n_qubits = 0;

    uint64_t n_checks() const { return check_to_qubits.size(); }
};

inline constexpr uint64_t kHybridDefaultHidden = 64;
inline constexpr uint64_t kHybridDefaultLayers = 3;

// Preconditions: positions and types, when given, hold at least one entry per
// check (callers taking them from a user check first).  Throws
// std::bad_alloc for sizes that cannot be held.
HybridDecoderCore build_hybrid_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                       std::optional<std::vector<std::pair<double, double>>> check_positions,
                                       std::optional<std::vector<bool>> check_types,
                                       std::optional<std::vector<double>> base_weights,
                                       std::optional<uint64_t> gnn_hidden_size, std::optional<uint64_t> gnn_n_layers);

// "Syndrome length {} != n_checks {}"
std::string hybrid_length_message(uint64_t got, uint64_t n_checks);

// The network-steered decode (n_qubits bytes).  Rewrites the graph's
// syndrome features, so callers hold the record exclusively.  Fails on a
// syndrome that is not n_checks bytes, or when the network refuses the graph
// (a model whose readout cannot read it).
Result<std::vector<uint8_t>> hybrid_decode(HybridDecoderCore& core, std::span<const uint8_t> syndrome);

// Matching with the matcher's own costs; the network is not used.
Result<std::vector<uint8_t>> hybrid_decode_standard(const HybridDecoderCore& core, std::span<const uint8_t> syndrome);

// Matching with fixed weights from the defect count at each edge's qubit:
// 1.0 with none, 3.0 with one, 10.0 with two or more.
Result<std::vector<uint8_t>> hybrid_decode_heuristic(const HybridDecoderCore& core, std::span<const uint8_t> syndrome);

enum class HybridMode { Hybrid, Standard };

// Rows of n_checks bytes decoded one after another into `out` (shots ×
// n_qubits bytes); the first failure stops the loop.
Status hybrid_decode_batch_into(HybridDecoderCore& core, std::span<const uint8_t> syndromes, uint64_t shots,
                                HybridMode mode, std::span<uint8_t> out);

// Training through a trainer over the decoder's own check lists, n_qubits
// and the given error rate (positions, types and base weights are not used).
Result<double> hybrid_train(HybridDecoderCore& core, uint64_t n_samples, uint64_t n_epochs, double error_rate);
Result<double> hybrid_train_bp(HybridDecoderCore& core, uint64_t n_samples, uint64_t n_epochs, double error_rate,
                               uint64_t max_bp_iter);

}  // namespace velmor
