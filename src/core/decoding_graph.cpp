/*
 * Builds the union-find decoding graph from check lists. Validation settles n_qubits, and
 * group_by_qubit gathers each qubit's checks. A qubit with one check becomes a boundary edge and a
 * qubit with two checks becomes one edge; under BestEffortVerified, a qubit with three or more
 * checks becomes one edge per pair of them. Edge and node counts are checked against the 32-bit
 * limits before the edges are allocated, and then a counting pass fills the per-node incidence
 * arrays. set_graph_edge_weights turns per-qubit weights into edge lengths, and the builders chain
 * empty-list checks, the build and the weights.
 */
#include "core/decoding_graph.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "common/checked.h"
#include "common/fmt.h"

namespace velmor {
namespace {

// Node ids, edge ids and incidence offsets are 32-bit, and the all-ones value
// is reserved as "none" in the decoder's work arrays.
constexpr uint64_t kIndexLimit = UINT32_MAX;

std::string hyperedge_message(uint32_t qubit, uint64_t count) {
    return format_message(
        "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
        "Qubit {} participates in {} checks (hyperedge).\n"
        "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
        "HyperedgePolicy::BestEffortVerified.\n"
        "(Codes from generate_surface_code_checks() contain weight-4 checks)",
        {std::to_string(qubit), std::to_string(count)});
}

// The checks of each qubit, grouped by qubit in ascending order, each group in
// check order and index order (a check listing a qubit k times appears k times).
struct Incidence {
    // Entries are distinct, since a qubit gets one entry however often it is listed.
    std::vector<uint32_t> qubits;   // distinct qubits in ascending order
    // The checks of qubits[i] are checks[offsets[i]] up to checks[offsets[i + 1]].
    std::vector<uint64_t> offsets;  // qubits.size() + 1 entries into checks
    std::vector<uint32_t> checks;
};

Incidence group_by_qubit(const CheckLists& lists, uint64_t n_indices, uint32_t largest) {
    Incidence inc;
    inc.checks.resize(n_indices);
    // Counting by qubit is linear, but its table grows with the largest index;
    // indices spread far wider than the lists themselves are sorted instead, so
    // memory stays proportional to the input.
    const uint64_t span = uint64_t{largest} + 1;
    // Example: lists {{0, 4000000000}, {4000000000, 7}} have 4 indices but a span of 4000000001,
    // far over 4 * 4 + 4096, so they take the sorting path.
    if (span <= 4 * n_indices + 4096) {
        // count[q + 1] tallies q's occurrences, and one slot of offset lets the prefix sum below
        // turn count[q] into q's start.
        std::vector<uint64_t> count(span + 1, 0);
        for (const auto& c : lists)
            for (uint32_t q : c) ++count[q + 1];
        uint64_t distinct = 0;
        for (uint64_t q = 0; q < span; ++q) distinct += count[q + 1] != 0;
        inc.qubits.reserve(distinct);
        inc.offsets.reserve(distinct + 1);
        inc.offsets.push_back(0);
        for (uint64_t q = 0; q < span; ++q) {
            if (count[q + 1] == 0) continue;
            inc.qubits.push_back(static_cast<uint32_t>(q));
            inc.offsets.push_back(inc.offsets.back() + count[q + 1]);
        }
        // After this prefix sum, count[q] is the start of q's group; the ++ below advances it, so
        // checks land in ascending check order within each group.
        for (uint64_t q = 0; q < span; ++q) count[q + 1] += count[q];
        for (size_t ci = 0; ci < lists.size(); ++ci)
            for (uint32_t q : lists[ci]) inc.checks[count[q]++] = static_cast<uint32_t>(ci);
        return inc;
    }
    struct Entry {
        uint32_t qubit;
        uint32_t check;
    };
    std::vector<Entry> entries;
    entries.reserve(n_indices);
    for (size_t ci = 0; ci < lists.size(); ++ci)
        for (uint32_t q : lists[ci]) entries.push_back({q, static_cast<uint32_t>(ci)});
    // A stable sort keeps equal qubits in check order, so both paths give identical groups.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.qubit < b.qubit; });
    inc.offsets.push_back(0);
    // A new group starts wherever the qubit changes; its start is recorded as the previous group's
    // end.
    for (uint64_t i = 0; i < entries.size(); ++i) {
        if (i == 0 || entries[i].qubit != entries[i - 1].qubit) {
            if (i != 0) inc.offsets.push_back(i);
            inc.qubits.push_back(entries[i].qubit);
        }
        inc.checks[i] = entries[i].check;
    }
    // The closing offset makes offsets one longer than qubits, as the counting path does.
    inc.offsets.push_back(entries.size());
    return inc;
}

}  // namespace

Result<HyperedgePolicy> parse_hyperedge_policy(std::string_view text) {
    if (text == "reject") return HyperedgePolicy::Reject;
    if (text == "best_effort_verified") return HyperedgePolicy::BestEffortVerified;
    return fail("unknown hyperedge_policy '" + std::string(text) +
                "': expected 'reject' or 'best_effort_verified'");
}

Result<DecodingGraph> build_decoding_graph(CheckLists checks, std::optional<uint64_t> n_qubits,
                                           HyperedgePolicy policy) {
    // Validation also settles n_qubits, which is taken either from the caller or from the lists.
    auto settled = validate_check_lists(checks, n_qubits);
    if (!settled) return Failure{settled.error()};

    const uint64_t n_checks = checks.size();
    uint64_t n_indices = 0;
    uint32_t largest = 0;
    for (const auto& c : checks) {
        n_indices += c.size();
        for (uint32_t q : c) largest = std::max(largest, q);
    }
    Incidence inc = group_by_qubit(checks, n_indices, largest);

    // Count the edges first so the 32-bit ranges are checked before anything
    // proportional to the edge count is allocated.
    uint64_t n_edges = 0;
    bool expanded = false;
    for (size_t i = 0; i < inc.qubits.size(); ++i) {
        // k counts listings, not distinct checks: a check that lists the qubit twice adds 2.
        const uint64_t k = inc.offsets[i + 1] - inc.offsets[i];
        // Groups are never empty, so k is 1 or 2 here.
        if (k <= 2) {
            n_edges += 1;
            continue;
        }
        // Groups run in ascending qubit order, so under Reject the smallest qubit in three or more
        // checks is the one named.
        if (policy == HyperedgePolicy::Reject) return fail(hyperedge_message(inc.qubits[i], k));
        expanded = true;
        // k checks give k(k-1)/2 pair edges, for example 3 for k = 3; overflow saturates n_edges
        // at UINT64_MAX, so the range check below fails.
        auto pairs = checked_mul<uint64_t>(k, k - 1);
        auto total = pairs ? checked_add<uint64_t>(n_edges, *pairs / 2) : std::nullopt;
        n_edges = total ? *total : UINT64_MAX;
    }
    // The boundary's id is n_checks, so it must stay below the all-ones value reserved as "none".
    if (n_checks >= kIndexLimit)
        return fail("decoding graph too large: " + std::to_string(n_checks) +
                    " checks exceed the 32-bit node range");
    // Each edge takes two incidence slots, so 2E must fit in 32 bits.
    if (n_edges > kIndexLimit / 2)
        return fail("decoding graph too large: " + std::to_string(n_edges) +
                    " edges exceed the 32-bit incidence range");

    DecodingGraph g;
    g.n_checks = n_checks;
    g.n_qubits = settled.value();
    g.n_nodes = n_checks + 1;
    const uint32_t boundary = static_cast<uint32_t>(n_checks);
    g.edges.reserve(n_edges);
    for (size_t i = 0; i < inc.qubits.size(); ++i) {
        const uint32_t q = inc.qubits[i];
        const uint32_t* c = inc.checks.data() + inc.offsets[i];
        const uint64_t k = inc.offsets[i + 1] - inc.offsets[i];
        // One check gives an edge to the boundary; two gives one edge between them, which is a
        // self-loop when one check lists the qubit twice.
        if (k == 1) {
            g.edges.push_back({c[0], boundary, q});
        } else if (k == 2) {
            g.edges.push_back({c[0], c[1], q});
        } else {
            // Pairs are taken in group order with a < b, so each pair's first check is the earlier
            // one.
            for (uint64_t a = 0; a < k; ++a)
                for (uint64_t b = a + 1; b < k; ++b) g.edges.push_back({c[a], c[b], q});
        }
    }
    // The incidence memory is released before the node arrays are allocated.
    inc = Incidence{};

    g.node_offsets.assign(g.n_nodes + 1, 0);
    // Each edge counts once at each end, so a self-loop counts twice at its one node.
    for (const auto& e : g.edges) {
        ++g.node_offsets[e.node_a + 1];
        ++g.node_offsets[e.node_b + 1];
    }
    for (uint64_t v = 0; v < g.n_nodes; ++v) g.node_offsets[v + 1] += g.node_offsets[v];
    g.node_edges.resize(2 * g.edges.size());
    // cursor begins at each node's start; since ids are visited in ascending order, each node's
    // list comes out ascending.
    std::vector<uint32_t> cursor(g.node_offsets.begin(), g.node_offsets.end() - 1);
    for (uint32_t id = 0; id < g.edges.size(); ++id) {
        g.node_edges[cursor[g.edges[id].node_a]++] = id;
        g.node_edges[cursor[g.edges[id].node_b]++] = id;
    }
    // The checks are kept only when a pair expansion happened, which is what switches on
    // verification while decoding.
    if (expanded) g.verify_checks = std::move(checks);
    return g;
}

Status set_graph_edge_weights(DecodingGraph& graph, std::span<const double> weights) {
    if (weights.size() != graph.n_qubits)
        return fail("qubit_weights length " + std::to_string(weights.size()) + " != n_qubits " +
                    std::to_string(graph.n_qubits));
    for (size_t i = 0; i < weights.size(); ++i)
        if (!std::isfinite(weights[i]))
            return fail("qubit_weights[" + std::to_string(i) + "] is " + format_float(weights[i]) +
                        " — weights must be finite");
    // Only qubits that carry edges take part, so weights of unlisted qubits are ignored.
    double w_min = INFINITY;
    for (const auto& e : graph.edges) {
        const double w = weights[e.qubit];
        if (w > 0.0 && w < w_min) w_min = w;
    }
    // This also catches the case where no edge weight is positive, since w_min then stays
    // infinite.
    if (!(w_min < INFINITY))
        return fail("no edge carries a positive weight — cannot build a weighted growth metric");
    std::vector<float> lengths(graph.edges.size());
    for (size_t id = 0; id < graph.edges.size(); ++id) {
        // Weights at or below w_min, including zero and negatives, are raised to it and give
        // length 2. Example: weights {1, 2, 0.5} give w_min 0.5 and lengths 4, 8 and 2.
        const double w = std::max(weights[graph.edges[id].qubit], w_min);
        const float len = static_cast<float>(2.0 * w / w_min);
        // The clamp caps large ratios; a weight of 1e6 against w_min 1 gives 2e6, which becomes
        // 4096.
        lengths[id] = std::clamp(len, 2.0f, 4096.0f);
    }
    // The lengths are stored only after every check has passed, so a failure leaves the previous
    // lengths in place.
    graph.edge_lengths = std::move(lengths);
    return {};
}

Result<DecodingGraph> new_fast_uf_decoder(CheckLists checks, std::optional<uint64_t> n_qubits,
                                          HyperedgePolicy policy) {
    // The empty-list check runs before validation, so its message comes first.
    if (auto s = validate_checks_non_empty(checks); !s) return Failure{s.error()};
    return build_decoding_graph(std::move(checks), n_qubits, policy);
}

Result<DecodingGraph> new_uf_decoder(CheckLists checks, std::optional<uint64_t> n_qubits) {
    return new_fast_uf_decoder(std::move(checks), n_qubits, HyperedgePolicy::Reject);
}

Result<DecodingGraph> build_uf_decoder(CheckLists checks, std::optional<uint64_t> n_qubits,
                                       HyperedgePolicy policy, std::span<const double> weights) {
    auto g = new_fast_uf_decoder(std::move(checks), n_qubits, policy);
    if (!g) return g;
    // The graph built above is dropped, and the weights' message is returned.
    if (auto s = set_graph_edge_weights(*g, weights); !s) return Failure{s.error()};
    return g;
}

}  // namespace velmor
