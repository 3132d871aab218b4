// The detector graph: the graph network's input.  One node per parity check,
// one edge per (pair of checks, shared qubit), float64 features on both.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"

namespace velmor {

inline constexpr uint64_t kNodeFeatureDim = 10;    // "v1" layout
inline constexpr uint64_t kNodeFeatureDimV2 = 13;  // after one enrichment
inline constexpr uint64_t kEdgeFeatureDim = 8;

struct AdjacencyEntry {
    uint64_t neighbour;
    uint64_t edge;
    bool operator==(const AdjacencyEntry&) const = default;
};

// Adjacency is kept compressed: the entries of node v are
// adjacency[adjacency_offsets[v] .. adjacency_offsets[v+1]), in the order they
// were appended.  Node features are n_nodes rows of node_dim values (10, or
// 3 more per enrichment); edge features n_edges rows of kEdgeFeatureDim.
struct DetectorGraph {
    std::vector<uint64_t> adjacency_offsets;
    std::vector<AdjacencyEntry> adjacency;
    std::vector<double> node_features;
    std::vector<double> edge_features;
    std::vector<uint64_t> edge_src;
    std::vector<uint64_t> edge_dst;
    std::vector<uint32_t> edge_qubit_id;
    uint64_t n_nodes = 0;
    uint64_t n_edges = 0;
    uint64_t node_dim = kNodeFeatureDim;

    std::span<const AdjacencyEntry> neighbours(uint64_t v) const {
        return {adjacency.data() + adjacency_offsets[v], adjacency.data() + adjacency_offsets[v + 1]};
    }
    uint64_t degree(uint64_t v) const { return adjacency_offsets[v + 1] - adjacency_offsets[v]; }
    double* node_row(uint64_t v) { return node_features.data() + v * node_dim; }
    const double* node_row(uint64_t v) const { return node_features.data() + v * node_dim; }
    const double* edge_row(uint64_t e) const { return edge_features.data() + e * kEdgeFeatureDim; }
};

// Builds a v1 graph.  Preconditions (callers check first): the syndrome has
// at least one byte per check, positions and types at least one entry per
// check when given.  Throws std::bad_alloc when the per-qubit lists or the
// edges cannot be allocated (a huge n_qubits included).
DetectorGraph build_detector_graph(const CheckLists& checks, std::span<const uint8_t> syndrome,
                                   std::optional<std::vector<std::pair<double, double>>> check_positions,
                                   std::optional<std::vector<bool>> check_types,
                                   std::optional<std::vector<double>> base_weights,
                                   std::optional<uint64_t> n_qubits);

// Rewrites node features 3 and 8 from a new syndrome of exactly n_nodes
// bytes; otherwise fails with "syndrome length {} != n_nodes {}" and changes
// nothing.
Status update_graph_syndrome(DetectorGraph& graph, std::span<const uint8_t> syndrome);

// Appends the three structural features to every node (no width check: a
// second call appends three more).
void enrich_graph_features(DetectorGraph& graph, const std::optional<std::vector<double>>& llr_priors);

}  // namespace velmor
