/*
 * Turns check lists and a syndrome into the graph network's input graph: one node per check and
 * one edge for each pair of entries of the same qubit in two check slots. Construction goes qubit
 * → checks (compressed lists), then edges, then compressed adjacency, then edge features, boundary
 * flags, hop distances and node features. The nearby-defect count is shared by the build and by
 * update_graph_syndrome, which rewrites only the syndrome-dependent columns 3 and 8.
 * enrich_graph_features copies every node row into a wider buffer and appends three columns. Most
 * scaled features divide by a maximum clamped to at least 1, so an all-zero column stays zero
 * instead of dividing by zero.
 */
#include "neural/detector_graph.h"

#include <cmath>
#include <string>

#include "common/checked.h"

namespace velmor {
namespace {

// Every maximum of the features starts from 0.0 and passes over NaN.
inline double max_skip_nan(double acc, double v) { return v > acc ? v : acc; }
// Clamps a divisor to at least 1, so a maximum of 0 (no edges, no nodes, all zero) or below 1
// leaves values unscaled.
inline double at_least_one(double v) { return v < 1.0 ? 1.0 : v; }

// Nodes within two hops of each node (itself included) whose syndrome byte is
// exactly 1.  One mark array serves every search: marks are cleared through
// the list of touched nodes, so each search costs its neighbourhood only.
std::vector<uint64_t> nearby_defects(const DetectorGraph& g, std::span<const uint8_t> syndrome) {
    // The syndrome must have at least n_nodes bytes: every node u found here is used as an index
    // into it.
    std::vector<uint64_t> counts;
    resize_checked(counts, g.n_nodes);
    std::vector<uint8_t> seen(g.n_nodes, 0);
    std::vector<uint64_t> touched;
    for (uint64_t v = 0; v < g.n_nodes; ++v) {
        touched.clear();
        touched.push_back(v);
        seen[v] = 1;
        // touched doubles as the breadth-first queue: [frontier_begin, frontier_end) is the
        // previous layer, so two passes reach neighbours and then their neighbours.
        size_t frontier_begin = 0;
        for (int depth = 0; depth < 2; ++depth) {
            size_t frontier_end = touched.size();
            for (size_t i = frontier_begin; i < frontier_end; ++i)
                for (const AdjacencyEntry& a : g.neighbours(touched[i]))
                    if (!seen[a.neighbour]) {
                        seen[a.neighbour] = 1;
                        touched.push_back(a.neighbour);
                    }
            frontier_begin = frontier_end;
        }
        uint64_t c = 0;
        for (uint64_t u : touched) {
            // Only a byte equal to 1 counts, so a byte 2 or 3 is not a defect here even though
            // feature 3 stores it as is.
            c += syndrome[u] == 1;
            // Clearing every touched mark here leaves seen all zero for the next node without
            // refilling the whole array.
            seen[u] = 0;
        }
        counts[v] = c;
    }
    return counts;
}

// For example, counts {0, 2, 3} give 3, so a node with 2 gets feature 8 = 2/3; all-zero counts
// give 1, so the feature stays 0.
double max_count(const std::vector<uint64_t>& counts) {
    double m = 0.0;
    for (uint64_t c : counts) m = max_skip_nan(m, static_cast<double>(c));
    return at_least_one(m);
}

}  // namespace

DetectorGraph build_detector_graph(const CheckLists& checks, std::span<const uint8_t> syndrome,
                                   std::optional<std::vector<std::pair<double, double>>> check_positions,
                                   std::optional<std::vector<bool>> check_types,
                                   std::optional<std::vector<double>> base_weights,
                                   std::optional<uint64_t> n_qubits) {
    DetectorGraph g;
    const uint64_t n = checks.size();
    g.n_nodes = n;

    // Qubit indices at or above nq are skipped by every later loop, so they add no edges and make
    // no boundary.
    const uint64_t nq = qubit_count(checks, n_qubits);

    // Qubit-to-check lists, compressed: the checks of qubit q in check order
    // (a check listing q twice appears twice).
    std::vector<uint64_t> q_offsets;
    require_memory(mul_or_bad_alloc(add_or_bad_alloc(nq, 1), sizeof(uint64_t)));
    resize_checked(q_offsets, add_or_bad_alloc(nq, 1));
    for (const Check& c : checks)
        for (uint32_t q : c)
            if (q < nq) ++q_offsets[q + 1];
    // Prefix sum: counts [0, 2, 1] become offsets [0, 2, 3], so qubit 0 owns q_checks[0..2) and
    // qubit 1 owns q_checks[2..3).
    for (uint64_t q = 0; q < nq; ++q) q_offsets[q + 1] += q_offsets[q];
    std::vector<uint64_t> q_checks;
    resize_checked(q_checks, q_offsets[nq]);
    {
        // Write cursors start at each qubit's offset and advance, so every slice lists its checks
        // in ascending order.
        std::vector<uint64_t> fill(q_offsets.begin(), q_offsets.end() - 1);
        for (uint64_t c = 0; c < n; ++c)
            for (uint32_t q : checks[c])
                if (q < nq) q_checks[fill[q]++] = c;
    }

    // Edges: k checks on one qubit give k(k-1)/2 edges.
    uint64_t n_edges = 0;
    for (uint64_t q = 0; q < nq; ++q) {
        uint64_t k = q_offsets[q + 1] - q_offsets[q];
        // For example, a qubit in three checks yields pairs (0,1), (0,2), (1,2): 3 edges, matching
        // k(k-1)/2 and the fill loop below.
        if (k >= 2) n_edges = add_or_bad_alloc(n_edges, mul_or_bad_alloc(k, k - 1) / 2);
    }
    g.n_edges = n_edges;
    // Per edge: endpoints, qubit, two adjacency entries and the features.
    require_memory(mul_or_bad_alloc(n_edges, 2 * sizeof(uint64_t) + sizeof(uint32_t) + 2 * sizeof(AdjacencyEntry) +
                                                 kEdgeFeatureDim * sizeof(double)));
    resize_checked(g.edge_src, n_edges);
    resize_checked(g.edge_dst, n_edges);
    resize_checked(g.edge_qubit_id, n_edges);
    resize_checked(g.adjacency, mul_or_bad_alloc(n_edges, 2));
    resize_checked(g.adjacency_offsets, add_or_bad_alloc(n, 1));
    {
        uint64_t e = 0;
        for (uint64_t q = 0; q < nq; ++q) {
            const uint64_t b = q_offsets[q], k = q_offsets[q + 1] - b;
            for (uint64_t i = 0; i + 1 < k; ++i)
                for (uint64_t j = i + 1; j < k; ++j) {
                    g.edge_src[e] = q_checks[b + i];
                    g.edge_dst[e] = q_checks[b + j];
                    g.edge_qubit_id[e] = static_cast<uint32_t>(q);
                    // Degrees are first counted one slot to the right; the prefix sum below then
                    // turns them into start offsets.
                    ++g.adjacency_offsets[q_checks[b + i] + 1];
                    ++g.adjacency_offsets[q_checks[b + j] + 1];
                    ++e;
                }
        }
        for (uint64_t v = 0; v < n; ++v) g.adjacency_offsets[v + 1] += g.adjacency_offsets[v];
        // Entries in creation order: the source end first, then the destination end.
        std::vector<uint64_t> fill(g.adjacency_offsets.begin(), g.adjacency_offsets.end() - 1);
        for (uint64_t ed = 0; ed < n_edges; ++ed) {
            const uint64_t a = g.edge_src[ed], b = g.edge_dst[ed];
            // Each edge is entered at both ends, so a check listing a qubit twice gets an edge to
            // itself with two entries in its own list.
            g.adjacency[fill[a]++] = {b, ed};
            g.adjacency[fill[b]++] = {a, ed};
        }
    }

    auto position = [&](uint64_t v) -> std::pair<double, double> {
        // Without positions, check v sits at (v, 0), so all nodes share a row.
        return check_positions ? (*check_positions)[v] : std::pair<double, double>{static_cast<double>(v), 0.0};
    };

    // Edge features; the position distance is normalised once all exist.
    resize_checked(g.edge_features, mul_or_bad_alloc(n_edges, kEdgeFeatureDim));
    double largest_distance = 0.0;
    for (uint64_t e = 0; e < n_edges; ++e) {
        double* f = g.edge_features.data() + e * kEdgeFeatureDim;
        const uint32_t q = g.edge_qubit_id[e];
        const auto [xa, ya] = position(g.edge_src[e]);
        const auto [xb, yb] = position(g.edge_dst[e]);
        // Feature 0 is the shared qubit's base weight, or 1.0 when no weight covers it.
        f[0] = (base_weights && q < base_weights->size()) ? (*base_weights)[q] : 1.0;
        // Manhattan distance; features 2 and 3 mark equal y (same row) and equal x (same column).
        f[1] = std::fabs(ya - yb) + std::fabs(xa - xb);
        f[2] = ya == yb ? 1.0 : 0.0;
        f[3] = xa == xb ? 1.0 : 0.0;
        f[4] = 1.0;
        largest_distance = max_skip_nan(largest_distance, f[1]);
    }
    largest_distance = at_least_one(largest_distance);
    // Dividing by the largest distance puts feature 1 in [0, 1] once all edges exist.
    for (uint64_t e = 0; e < n_edges; ++e) g.edge_features[e * kEdgeFeatureDim + 1] /= largest_distance;

    // Boundary checks hold a qubit that no other check holds.
    std::vector<uint8_t> boundary(n, 0);
    for (uint64_t c = 0; c < n; ++c)
        for (uint32_t q : checks[c])
            if (q < nq && q_offsets[q + 1] - q_offsets[q] == 1) boundary[c] = 1;

    // Hop distance to the nearest boundary check; unreached nodes get n_nodes.
    std::vector<uint64_t> distance(n, n);
    {
        std::vector<uint64_t> queue;
        queue.reserve(n);
        for (uint64_t v = 0; v < n; ++v)
            if (boundary[v]) {
                distance[v] = 0;
                queue.push_back(v);
            }
        // Multi-source breadth-first search: queue[i] is the head, and setting the distance on
        // push enqueues each node once.
        for (size_t i = 0; i < queue.size(); ++i) {
            const uint64_t v = queue[i];
            for (const AdjacencyEntry& a : g.neighbours(v))
                if (distance[a.neighbour] == n) {  // n marks unreached: no real distance reaches it
                    distance[a.neighbour] = distance[v] + 1;
                    queue.push_back(a.neighbour);
                }
        }
    }

    const std::vector<uint64_t> defects = nearby_defects(g, syndrome);

    double sx, sy;
    // x and y are scaled by their largest coordinates; without positions x = v is divided by n,
    // keeping it below 1.
    if (check_positions) {
        sx = 0.0;
        sy = 0.0;
        for (const auto& [x, y] : *check_positions) {
            sx = max_skip_nan(sx, x);
            sy = max_skip_nan(sy, y);
        }
        sx = at_least_one(sx);
        sy = at_least_one(sy);
    } else {
        sx = static_cast<double>(std::max<uint64_t>(n, 1));
        sy = 1.0;
    }
    double max_degree = 0.0, max_distance = 0.0;
    for (uint64_t v = 0; v < n; ++v) {
        max_degree = max_skip_nan(max_degree, static_cast<double>(g.degree(v)));
        // Unreached nodes keep the value n, which enters this maximum, so their feature 9 is 1.
        max_distance = max_skip_nan(max_distance, static_cast<double>(distance[v]));
    }
    max_degree = at_least_one(max_degree);
    max_distance = at_least_one(max_distance);
    const double max_defects = max_count(defects);

    g.node_dim = kNodeFeatureDim;
    resize_checked(g.node_features, mul_or_bad_alloc(n, kNodeFeatureDim));
    for (uint64_t v = 0; v < n; ++v) {
        double* f = g.node_row(v);
        const auto [x, y] = position(v);
        f[0] = x / sx;
        f[1] = y / sy;
        // Feature 2 is always 0 in this layout.
        f[2] = 0.0;
        f[3] = static_cast<double>(syndrome[v]);
        const bool typed = check_types.has_value();
        // Without types every node is marked with feature 4 and none with 5; with types the two
        // are one-hot.
        f[4] = (!typed || (*check_types)[v]) ? 1.0 : 0.0;
        f[5] = (typed && !(*check_types)[v]) ? 1.0 : 0.0;
        f[6] = boundary[v] ? 1.0 : 0.0;
        f[7] = static_cast<double>(g.degree(v)) / max_degree;
        f[8] = static_cast<double>(defects[v]) / max_defects;
        f[9] = static_cast<double>(distance[v]) / max_distance;
    }
    return g;
}

Status update_graph_syndrome(DetectorGraph& g, std::span<const uint8_t> syndrome) {
    if (syndrome.size() != g.n_nodes)
        return fail("syndrome length " + std::to_string(syndrome.size()) + " != n_nodes " + std::to_string(g.n_nodes));
    // The maximum is taken over the new counts, so feature 8 of nodes whose syndrome did not
    // change can still change.
    const std::vector<uint64_t> defects = nearby_defects(g, syndrome);
    const double max_defects = max_count(defects);
    for (uint64_t v = 0; v < g.n_nodes; ++v) {
        // Columns 3 and 8 stay in place after enrichment, so this also works on widened rows.
        double* f = g.node_row(v);
        f[3] = static_cast<double>(syndrome[v]);
        f[8] = static_cast<double>(defects[v]) / max_defects;
    }
    return {};
}

void enrich_graph_features(DetectorGraph& g, const std::optional<std::vector<double>>& llr_priors) {
    const uint64_t n = g.n_nodes;

    // Short-cycle indicator: every node keeps the default cycle length 4 (the
    // search over a symmetric adjacency records no shorter cycle), so the
    // value is 1 - 2/2 = 0 throughout; the formula stays for trained files.
    const double cycle = 4.0;
    double largest_cycle = 0.0;
    for (uint64_t v = 0; v < n; ++v) largest_cycle = max_skip_nan(largest_cycle, cycle);
    // For n > 0 this is 1 - 2/2 = 0, written to every node.
    const double cycle_value =
        1.0 - std::fmax(cycle - 2.0, 0.0) / std::fmax(std::fmax(largest_cycle, 1.0) - 2.0, 1.0);

    // Neighbour-degree spread, divided by twice the mean degree.
    uint64_t degree_sum = 0;
    for (uint64_t v = 0; v < n; ++v) degree_sum += g.degree(v);
    // Twice the mean degree, at least 1; for example a 4-node ring has degree sum 8, so the
    // divisor is 4.
    const double divisor =
        std::fmax(2.0 * static_cast<double>(degree_sum) / static_cast<double>(std::max<uint64_t>(n, 1)), 1.0);
    std::vector<double> spread(n, 0.0);
    for (uint64_t v = 0; v < n; ++v) {
        auto nb = g.neighbours(v);
        if (nb.empty()) continue;
        double sum = 0.0;
        for (const AdjacencyEntry& a : nb) sum += static_cast<double>(g.degree(a.neighbour));
        const double count = static_cast<double>(nb.size());
        const double mean = sum / count;
        double sq = 0.0;
        for (const AdjacencyEntry& a : nb) {
            const double d = static_cast<double>(g.degree(a.neighbour)) - mean;
            sq += d * d;
        }
        // Population standard deviation of the neighbours' degrees over the divisor, clamped to
        // [0, 1]; in the ring all degrees are 2, so it is 0.
        spread[v] = std::fmin(std::fmax(std::sqrt(sq / count) / divisor, 0.0), 1.0);
    }

    // Prior-weight spread over the edges at each node; the prior is indexed
    // by the edge's source node.
    std::vector<double> abs_sum(n, 0.0), sq_sum(n, 0.0);
    std::vector<uint64_t> count(n, 0);
    // Only edges present in both endpoint arrays are scanned.
    const uint64_t m = std::min(g.edge_src.size(), g.edge_dst.size());
    for (uint64_t e = 0; e < m; ++e) {
        const uint64_t s = g.edge_src[e], d = g.edge_dst[e];
        const double p = (llr_priors && s < llr_priors->size()) ? (*llr_priors)[s] : 1.0;
        // Edge weight times the source node's prior (1.0 when missing) is credited to both
        // endpoints.
        const double w = g.edge_row(e)[0] * p;
        for (uint64_t v : {s, d}) {
            abs_sum[v] += std::fabs(w);
            sq_sum[v] += w * w;
            ++count[v];
        }
    }

    const uint64_t old_dim = g.node_dim;
    const uint64_t new_dim = add_or_bad_alloc(old_dim, 3);
    std::vector<double> widened;
    resize_checked(widened, mul_or_bad_alloc(n, new_dim));
    for (uint64_t v = 0; v < n; ++v) {
        double* out = widened.data() + v * new_dim;
        std::copy(g.node_row(v), g.node_row(v) + old_dim, out);
        double prior_spread = 0.0;
        if (count[v] > 0) {
            const double c = static_cast<double>(count[v]);
            const double mean = abs_sum[v] / c;
            if (mean > 1e-9)
                prior_spread = std::fmin(std::sqrt(std::fmax(sq_sum[v] / c - mean * mean, 0.0)) / mean, 1.0);
        }
        out[old_dim] = cycle_value;
        out[old_dim + 1] = spread[v];
        out[old_dim + 2] = prior_spread;
    }
    g.node_features = std::move(widened);
    // node_dim changes only after the copy, so node_row above still read the old row width.
    g.node_dim = new_dim;
}

}  // namespace velmor
