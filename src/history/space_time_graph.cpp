/*
 * Builds a round-independent space-time graph from one lattice's check lists and error
 * probabilities, runs Dijkstra searches over it, and walks a finished tree back into corrections.
 * build_space_time_graph stores a single layer's data edges, and for_each_edge replicates them per
 * round on demand. space_time_shortest_paths fills a ShortestPathTree from one source.
 * space_time_trace_path then follows predecessors from a target, and space_time_apply_edge turns
 * each edge into a qubit flip or a measurement error.
 */
#include "history/space_time_graph.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "common/checked.h"

namespace velmor {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

double space_time_weight(double p) {
    // Clamping keeps the log finite: p=0 would divide by zero. Example: p=0.1 gives
    // ln(0.9/0.1)≈2.197, p=0.5 gives 0, and any p above 0.5 gives a negative weight.
    const double c = std::clamp(p, 1e-9, 0.999999999);
    return std::log((1.0 - c) / c);
}

std::vector<SpaceTimeEdge> SpaceTimeGraph::adjacency(uint64_t node) const {
    std::vector<SpaceTimeEdge> out;
    for_each_edge(node, [&](const SpaceTimeEdge& e) { out.push_back(e); });
    return out;
}

SpaceTimeGraph build_space_time_graph(const CheckLists& lattice_checks, std::span<const double> lattice_p_meas,
                                      std::span<const double> p_data, uint64_t n_qubits, uint64_t n_rounds) {
    SpaceTimeGraph g;
    const uint64_t m = lattice_checks.size();
    g.m = m;
    g.n_rounds = n_rounds;
    // Every decode sizes its per-node arrays by this count: refuse one that
    // cannot even be addressed.
    auto layers = checked_mul<uint64_t>(m, n_rounds);
    // The +2 adds the space and time boundary nodes; overflow in either step leaves nodes empty,
    // which throws below.
    auto nodes = layers ? checked_add<uint64_t>(*layers, 2) : std::nullopt;
    // m must fit in 32 bits because edge positions store checks as uint32_t.
    if (!nodes || !checked_mul<uint64_t>(*nodes, sizeof(ShortestPathTree::Entry)) ||
        *nodes > std::vector<ShortestPathTree::Entry>().max_size() || m > UINT32_MAX)
        throw std::bad_alloc();
    g.space_boundary = *layers;
    g.time_boundary = *layers + 1;

    // Lattice checks of each qubit below n_qubits, in lattice order, repeats kept.
    std::vector<uint64_t> offsets(static_cast<size_t>(n_qubits) + 1, 0);
    for (const auto& c : lattice_checks)
        for (uint32_t q : c)
            if (q < n_qubits) ++offsets[q + 1];
    for (uint64_t q = 0; q < n_qubits; ++q) offsets[q + 1] += offsets[q];
    std::vector<uint64_t> inc(offsets.back());
    {
        // Each cursor starts at its qubit's offset; scanning checks in ascending order keeps each
        // qubit's list in lattice order.
        std::vector<uint64_t> cursor(offsets.begin(), offsets.end() - 1);
        for (uint64_t c = 0; c < m; ++c)
            for (uint32_t q : lattice_checks[c])
                if (q < n_qubits) inc[cursor[q]++] = c;
    }

    std::vector<std::vector<SpaceTimeGraph::LayerEdge>> per_check(m);
    for (uint64_t q = 0; q < n_qubits; ++q) {
        const uint64_t* cs = inc.data() + offsets[q];
        const uint64_t k = offsets[q + 1] - offsets[q];
        const double w = space_time_weight(p_data[q]);
        const auto qq = static_cast<uint32_t>(q);
        // A qubit in exactly one check joins it to the space boundary. A qubit in k≥2 checks joins
        // every pair both ways, so k=3 adds six entries. Qubits in no check add nothing.
        if (k == 1) {
            per_check[cs[0]].push_back({SpaceTimeGraph::kToSpaceBoundary, w, qq});
            g.space_edges.push_back({cs[0], w, qq});
            g.has_space_boundary = true;
        } else if (k >= 2) {
            for (uint64_t i = 0; i < k; ++i)
                for (uint64_t j = i + 1; j < k; ++j) {
                    per_check[cs[i]].push_back({cs[j], w, qq});
                    per_check[cs[j]].push_back({cs[i], w, qq});
                }
        }
    }
    g.layer_offsets.assign(m + 1, 0);
    // Prefix sums give check c the slice layer_edges[layer_offsets[c], layer_offsets[c+1]),
    // matching the flattening order on the next lines.
    for (uint64_t c = 0; c < m; ++c) g.layer_offsets[c + 1] = g.layer_offsets[c] + per_check[c].size();
    g.layer_edges.reserve(g.layer_offsets.back());
    for (auto& list : per_check) g.layer_edges.insert(g.layer_edges.end(), list.begin(), list.end());
    g.meas_weight.resize(m);
    for (uint64_t c = 0; c < m; ++c) g.meas_weight[c] = space_time_weight(lattice_p_meas[c]);
    return g;
}

ShortestPathTree space_time_shortest_paths(const SpaceTimeGraph& g, uint64_t source) {
    ShortestPathTree tree;
    const uint64_t n = g.node_count();
    if (n > tree.nodes.max_size()) throw std::bad_alloc();
    // An out-of-range source returns this all-infinite tree with no predecessors.
    tree.nodes.assign(static_cast<size_t>(n), ShortestPathTree::Entry{kInf, kNoNode, PathEdge{}});
    if (source >= n) return tree;
    auto& t = tree.nodes;
    std::vector<SearchHeapItem> heap;
    t[source].distance = 0.0;
    heap.push_back({0.0, source});
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), SearchHeapAfter{});
        const SearchHeapItem top = heap.back();
        heap.pop_back();
        // Lazy deletion: an item whose distance exceeds the recorded one is stale and skipped.
        if (top.d > t[top.node].distance + 1e-12) continue;
        const uint64_t u = top.node;
        const double d = top.d;
        g.for_each_edge(u, [&](const SpaceTimeEdge& e) {
            const double nd = d + space_time_search_weight(e.weight);
            auto& v = t[e.neighbour];
            // Only a strict improvement beyond 1e-12 replaces an entry, so ties keep the first
            // path found in adjacency order.
            if (nd < v.distance - 1e-12) {
                v.distance = nd;
                v.predecessor = u;
                v.edge = PathEdge{e.kind, e.position, e.round};
                heap.push_back({nd, e.neighbour});
                std::push_heap(heap.begin(), heap.end(), SearchHeapAfter{});
            }
        });
    }
    return tree;
}

void space_time_apply_edge(const PathEdge& e, std::span<uint8_t> lattice_correction, std::vector<MeasurementError>& errors) {
    if (e.kind == SpaceTimeEdgeKind::Data) {
        // Qubits outside the correction span are ignored.
        if (e.position < lattice_correction.size()) lattice_correction[e.position] ^= 1;
    } else if (e.kind == SpaceTimeEdgeKind::Measurement) {
        errors.push_back({e.position, e.round});
    }
}

void space_time_trace_path(uint64_t target, const ShortestPathTree* space_tree, const ShortestPathTree& time_tree,
                           bool use_time, std::span<uint8_t> lattice_correction,
                           std::vector<MeasurementError>& errors) {
    const ShortestPathTree& t = (use_time || !space_tree) ? time_tree : *space_tree;
    const uint64_t n = t.nodes.size();
    // The tree is acyclic; the step bound only guards against misuse.
    uint64_t node = target;
    // The loop stops at the source (no predecessor), at an out-of-range node, or after n steps.
    for (uint64_t steps = 0; node < n && steps < n; ++steps) {
        const auto& e = t.nodes[node];
        if (e.predecessor == kNoNode) break;
        if (e.edge.kind != SpaceTimeEdgeKind::None) space_time_apply_edge(e.edge, lattice_correction, errors);
        node = e.predecessor;
    }
}

}  // namespace velmor
