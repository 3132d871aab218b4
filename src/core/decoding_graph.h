// The union-find decoding graph: checks plus one boundary node (n_checks),
// one edge per (qubit, pair of its checks), flat incidence lists.  Built once,
// then only read while decoding (edge lengths may be replaced under the
// owner's exclusive access).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"

namespace velmor {

struct GraphEdge {
    uint32_t node_a;  // a check
    uint32_t node_b;  // a check, or the boundary node n_checks
    uint32_t qubit;   // flipping the edge flips this qubit

    friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// What a build does with a qubit in three or more checks.  The values are the
// C interface's policy codes.
enum class HyperedgePolicy : int32_t {
    Reject = 0,              // the build fails
    BestEffortVerified = 1,  // one edge per pair of its checks; corrections verified and repaired
};

// "reject" / "best_effort_verified", compared exactly; anything else fails with
// "unknown hyperedge_policy '{}': expected 'reject' or 'best_effort_verified'".
Result<HyperedgePolicy> parse_hyperedge_policy(std::string_view text);

struct DecodingGraph {
    std::vector<GraphEdge> edges;         // edge id = position
    std::vector<uint32_t> node_offsets;   // n_nodes + 1 entries; last = 2E
    std::vector<uint32_t> node_edges;     // 2E edge ids grouped by node, ascending within a node
    std::optional<CheckLists> verify_checks;  // present only after a best-effort expansion
    std::optional<std::vector<float>> edge_lengths;  // one per edge; absent = unweighted
    uint64_t n_checks = 0;
    uint64_t n_qubits = 0;
    uint64_t n_nodes = 0;  // n_checks + 1

    bool is_weighted() const { return edge_lengths.has_value(); }
    uint32_t boundary() const { return static_cast<uint32_t>(n_checks); }
    std::span<const uint32_t> incident_edges(uint32_t node) const {
        return {node_edges.data() + node_offsets[node], node_edges.data() + node_offsets[node + 1]};
    }
};

// Validates (check_lists.h), settles n_qubits and builds the graph.  Failures,
// in the order they can occur: the four validation messages; under Reject the
// hyperedge message for the smallest qubit in three or more checks; a graph
// whose node or incidence counts exceed the 32-bit index range.  Memory used
// is proportional to the check lists, never to a caller's n_qubits.
Result<DecodingGraph> build_decoding_graph(CheckLists checks, std::optional<uint64_t> n_qubits,
                                           HyperedgePolicy policy);

// One finite weight per qubit -> edge length 2 * max(w, w_min) / w_min (float,
// clamped to [2, 4096]); w_min is the smallest positive weight among the
// qubits that carry edges.  On failure the graph is unchanged.
Status set_graph_edge_weights(DecodingGraph& graph, std::span<const double> weights);

// The decoder builders: each repeats the empty-list checks first.
// new_uf_decoder: Reject, no weights (batch, table, history and composite decoders).
Result<DecodingGraph> new_uf_decoder(CheckLists checks, std::optional<uint64_t> n_qubits);
// new_fast_uf_decoder: the given policy, no weights (union-find classes, C interface).
Result<DecodingGraph> new_fast_uf_decoder(CheckLists checks, std::optional<uint64_t> n_qubits,
                                          HyperedgePolicy policy);
// build_uf_decoder: build, then always apply the weights (call it only when
// weights were supplied); a weights failure returns that message.
Result<DecodingGraph> build_uf_decoder(CheckLists checks, std::optional<uint64_t> n_qubits,
                                       HyperedgePolicy policy, std::span<const double> weights);
// The batch classes' builder: new_uf_decoder, or build_uf_decoder under
// Reject when weights are given.
inline Result<DecodingGraph> new_batch_uf_decoder(CheckLists checks, std::optional<uint64_t> n_qubits,
                                                  const std::optional<std::vector<double>>& weights) {
    return weights ? build_uf_decoder(std::move(checks), n_qubits, HyperedgePolicy::Reject, *weights)
                   : new_uf_decoder(std::move(checks), n_qubits);
}
// The tool server's name for new_uf_decoder.
inline Result<DecodingGraph> make_uf_decoder(CheckLists checks, std::optional<uint64_t> n_qubits) {
    return new_uf_decoder(std::move(checks), n_qubits);
}

}  // namespace velmor
