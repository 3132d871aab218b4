// Decoding over a window of syndrome rounds: detectors are the changes of a
// check's outcome between rounds, matched separately per check type on a
// checks x rounds graph, with a union-find decode of the newest round when
// the matched result does not reproduce it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoding_graph.h"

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

struct CheckLattice {
    CheckLists checks;                    // this type's check lists, in index order
    std::vector<uint64_t> global_index;   // lattice check -> index in check_to_qubits
    SpaceTimeGraph graph;
};

// At most `capacity` rounds of n_checks bytes each, oldest first; pushing
// onto a full history drops the oldest.  Storage follows the rounds pushed,
// not the capacity.
class RoundHistory {
public:
    RoundHistory() = default;
    RoundHistory(uint64_t row_bytes, uint64_t capacity) : row_(row_bytes), capacity_(capacity) {}
    uint64_t size() const { return count_; }
    uint64_t capacity() const { return capacity_; }
    std::span<const uint8_t> round(uint64_t i) const;  // oldest first
    void push(std::span<const uint8_t> bytes);         // bytes.size() == row bytes
    void clear() { head_ = count_ = 0; }

private:
    std::vector<uint8_t> data_;
    uint64_t row_ = 0;
    uint64_t capacity_ = 0;
    uint64_t slots_ = 0;
    uint64_t head_ = 0;
    uint64_t count_ = 0;
};

struct BoundaryTreeCache;  // lazily computed boundary search trees, per lattice

// The record shared by SpaceTimeDecoder and the space-time modes of the
// streaming and sliding-window decoders.
struct SpaceTimeDecoder {
    std::vector<CheckLattice> lattices;  // type 0 first, then type 1, when present
    RoundHistory history;
    DecodingGraph fallback;  // union-find over all checks of every type
    uint64_t n_qubits = 0;
    uint64_t n_checks = 0;
    uint64_t n_rounds = 0;
    uint64_t k_base = 4;
    // Written by decodes that only read the rest of the record.
    mutable std::atomic<uint64_t> fallback_count{0};
    mutable std::atomic<bool> last_decode_used_fallback{false};
    std::unique_ptr<BoundaryTreeCache> trees;

    SpaceTimeDecoder();
    SpaceTimeDecoder(SpaceTimeDecoder&& other) noexcept;
    SpaceTimeDecoder& operator=(SpaceTimeDecoder&& other) noexcept;
    SpaceTimeDecoder(const SpaceTimeDecoder&) = delete;
    ~SpaceTimeDecoder();

    uint64_t n_rounds_buffered() const { return history.size(); }
};

// Validates and builds (messages in check order: see the .cpp).  Throws
// std::bad_alloc only when m * n_rounds + 2 nodes cannot be addressed.
Result<SpaceTimeDecoder> build_space_time_decoder(CheckLists check_to_qubits, std::span<const uint8_t> check_types,
                                                  std::optional<uint64_t> n_qubits, uint64_t n_rounds,
                                                  std::span<const double> p_data, std::span<const double> p_meas);

// Appends one round ("round_syndrome length {} must match n_checks {}" when
// its length is wrong; the history is then unchanged).
Status space_time_push_round(SpaceTimeDecoder& decoder, std::span<const uint8_t> round);

// Forgets every buffered round; the counters are kept.
void space_time_clear_history(SpaceTimeDecoder& decoder);

// One correction of n_qubits bytes for the buffered rounds.  Never fails;
// writes only the two atomics of the record.  Throws only std::bad_alloc.
std::vector<uint8_t> space_time_decode(const SpaceTimeDecoder& decoder);

// ---- the searches, exposed for tests ------------------------------------------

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

// cost(x) = x * 65536 rounded half away from zero, saturated to int64, NaN -> 0.
int64_t space_time_matching_cost(double x);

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
