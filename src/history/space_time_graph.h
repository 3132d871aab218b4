// The checks x rounds graph of one check type, generated layer by layer,
// and its searches: shortest-path trees from a boundary and the walk back
// along one, which turns the edges of a path into flips and measurement
// errors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/check_lists.h"

namespace velmor {

enum class SpaceTimeEdgeKind : uint32_t {
    Data = 0,         // space-like: flips the qubit named by position
    Measurement = 1,  // time-like: a measurement error of lattice check `position` in `round`
    None = 2,         // no edge (absent predecessor); never stored in a graph
};

struct SpaceTimeEdge {
    uint64_t neighbour;
    double weight;
    SpaceTimeEdgeKind kind;
    uint32_t position;  // qubit (data) or lattice check (measurement)
    // Measurement edges: r for (r, r+1), 0 or R-1 to the time boundary; the
    // layer for data edges.  64 bits so that no round count can wrap it.
    uint64_t round;

    friend bool operator==(const SpaceTimeEdge&, const SpaceTimeEdge&) = default;
};

// ln((1 - p) / p) with p clamped to [1e-9, 0.999999999].
double space_time_weight(double p);

// The checks x rounds graph of one check type.  Node c + r*m is lattice
// check c in round r; m*R is the space boundary and m*R + 1 the time
// boundary.  Every round layer is the same, so the graph keeps one layer's
// data edges and generates each node's adjacency on demand, in the order in
// which a materialised graph would list it (data edges by qubit, then the
// measurement edges down and up, then the time-boundary edge).  Build cost
// and memory do not grow with R.
struct SpaceTimeGraph {
    struct LayerEdge {
        uint64_t neighbour;  // lattice check, or kToSpaceBoundary
        double weight;
        uint32_t qubit;
    };
    struct BoundaryQubit {
        uint64_t check;
        double weight;
        uint32_t qubit;
    };
    static constexpr uint64_t kToSpaceBoundary = UINT64_MAX;

    uint64_t m = 0;         // lattice checks per layer
    uint64_t n_rounds = 0;  // R
    uint64_t space_boundary = 0;
    uint64_t time_boundary = 0;
    bool has_space_boundary = false;
    std::vector<uint64_t> layer_offsets;   // m + 1
    std::vector<LayerEdge> layer_edges;    // per lattice check, insertion order
    std::vector<double> meas_weight;       // per lattice check
    std::vector<BoundaryQubit> space_edges;  // qubits in exactly one lattice check, ascending

    uint64_t node_count() const { return time_boundary + 1; }

    // Calls fn(const SpaceTimeEdge&) for every edge of `node` in adjacency order.
    template <class F>
    void for_each_edge(uint64_t node, F&& fn) const;

    // The node's adjacency as a list (tests and tools).
    std::vector<SpaceTimeEdge> adjacency(uint64_t node) const;
};

// The graph of one lattice (its check lists, in lattice order) over n_rounds
// layers.  Cannot fail except for memory: throws std::bad_alloc when the node
// count m * n_rounds + 2 cannot be addressed.
SpaceTimeGraph build_space_time_graph(const CheckLists& lattice_checks, std::span<const double> lattice_p_meas,
                                      std::span<const double> p_data, uint64_t n_qubits, uint64_t n_rounds);

// ---- searches ------------------------------------------------------------------

// Weights above 0.5 probability are negative; every search treats them as 0
// so that it ends (a negative edge would make a Dijkstra search loop forever
// on the improved-distance test).
inline double space_time_search_weight(double w) { return w > 0.0 ? w : 0.0; }

struct SearchHeapItem {
    double d;
    uint64_t node;
};
// Min-heap on distance alone.
struct SearchHeapAfter {
    bool operator()(const SearchHeapItem& a, const SearchHeapItem& b) const { return a.d > b.d; }
};

inline constexpr uint64_t kNoNode = UINT64_MAX;

struct PathEdge {
    SpaceTimeEdgeKind kind = SpaceTimeEdgeKind::None;
    uint32_t position = 0;
    uint64_t round = 0;
};

struct ShortestPathTree {
    struct Entry {
        double distance;
        uint64_t predecessor;  // kNoNode when none
        PathEdge edge;         // through which the node was last improved
    };
    std::vector<Entry> nodes;
};

// Single-source search over the whole graph (edge weights below 0 count as 0).
ShortestPathTree space_time_shortest_paths(const SpaceTimeGraph& graph, uint64_t source);

struct MeasurementError {
    uint32_t check;  // lattice check
    uint64_t round;
};

// Walks target's boundary path in the time tree when use_time is set or there
// is no space tree, in the space tree otherwise: data edges flip the lattice
// correction, measurement edges are appended to `errors`.
void space_time_trace_path(uint64_t target, const ShortestPathTree* space_tree, const ShortestPathTree& time_tree,
                           bool use_time, std::span<uint8_t> lattice_correction,
                           std::vector<MeasurementError>& errors);

// A data edge flips its qubit in the lattice correction (when inside it); a
// measurement edge is appended to `errors`.
void space_time_apply_edge(const PathEdge& e, std::span<uint8_t> lattice_correction,
                           std::vector<MeasurementError>& errors);

// ---- inline: edge generation ---------------------------------------------------

template <class F>
void SpaceTimeGraph::for_each_edge(uint64_t node, F&& fn) const {
    const uint64_t R = n_rounds;
    if (node < space_boundary) {
        const uint64_t c = node % m;
        const uint64_t r = node / m;
        const uint64_t base = r * m;
        for (uint64_t e = layer_offsets[c]; e < layer_offsets[c + 1]; ++e) {
            const LayerEdge& le = layer_edges[e];
            fn(SpaceTimeEdge{le.neighbour == kToSpaceBoundary ? space_boundary : le.neighbour + base, le.weight,
                             SpaceTimeEdgeKind::Data, le.qubit, r});
        }
        const double w = meas_weight[c];
        const auto pos = static_cast<uint32_t>(c);
        if (r > 0) fn(SpaceTimeEdge{node - m, w, SpaceTimeEdgeKind::Measurement, pos, r - 1});
        if (r + 1 < R) fn(SpaceTimeEdge{node + m, w, SpaceTimeEdgeKind::Measurement, pos, r});
        if (r == 0)
            fn(SpaceTimeEdge{time_boundary, w, SpaceTimeEdgeKind::Measurement, pos, 0});
        else if (r + 1 == R)
            fn(SpaceTimeEdge{time_boundary, w, SpaceTimeEdgeKind::Measurement, pos, R - 1});
    } else if (node == space_boundary) {
        for (const BoundaryQubit& b : space_edges)
            for (uint64_t r = 0; r < R; ++r)
                fn(SpaceTimeEdge{b.check + r * m, b.weight, SpaceTimeEdgeKind::Data, b.qubit, r});
    } else if (node == time_boundary) {
        for (uint64_t c = 0; c < m; ++c) {
            const auto pos = static_cast<uint32_t>(c);
            fn(SpaceTimeEdge{c, meas_weight[c], SpaceTimeEdgeKind::Measurement, pos, 0});
            if (R > 1)
                fn(SpaceTimeEdge{c + (R - 1) * m, meas_weight[c], SpaceTimeEdgeKind::Measurement, pos,
                                 R - 1});
        }
    }
}

}  // namespace velmor
