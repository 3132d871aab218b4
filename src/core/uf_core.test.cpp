/*
 * Tests the union-find kernel on hand-worked corrections in all three growth modes. They also
 * check that the whole correction buffer is cleared and that sparse and dense growth agree on
 * random codes. Corrections must reproduce every syndrome gf2_solve finds solvable. Clusters must
 * match a slow set-based reference growth wherever that reference ends with no odd cluster.
 * Finally, one long-lived scratch must decode like a fresh one across counter wraps and graphs of
 * different sizes.
 */
#include "core/uf_core.h"

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/gf2.h"
#include "core/test_codes.h"

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;
using uf_core::GrowthMode;

// With `weights` empty the graph stays unweighted. Otherwise each qubit's weight is set on the
// built graph.
DecodingGraph graph_of(const CheckLists& checks, const std::vector<double>& weights = {},
                       std::optional<uint64_t> n_qubits = std::nullopt) {
    auto g = build_decoding_graph(checks, n_qubits, HyperedgePolicy::BestEffortVerified);
    EXPECT_TRUE(g.ok()) << g.error();
    if (!weights.empty()) {
        EXPECT_TRUE(set_graph_edge_weights(*g, weights).ok());
    }
    return std::move(*g);
}

// The output starts as 0xEE in every byte, so any byte the kernel leaves unwritten fails the
// comparison. Without a given scratch, each call uses a new one.
Bytes decode(const DecodingGraph& g, const Bytes& syndrome, GrowthMode mode = GrowthMode::Auto,
             UfScratch* scratch = nullptr) {
    UfScratch fresh;
    Bytes out(g.n_qubits, 0xEE);
    uf_core::decode_into_mode(g, syndrome, scratch ? *scratch : fresh, out, mode);
    return out;
}

TEST(UfCore, WorkedExamples) {
    // Qubit 0 is only in check 0 and qubit 2 only in check 1, so both join their check to the
    // boundary, and qubit 1 joins the two checks. A lone defect at check 0 therefore peels out
    // through qubit 0, as "rep 10" expects.
    const CheckLists rep{{0, 1}, {1, 2}};
    struct Case {
        const char* name;
        CheckLists checks;
        std::vector<double> weights;  // empty: unweighted
        Bytes syndrome;
        Bytes correction;
    } cases[] = {
        {"rep 10", rep, {}, {1, 0}, {1, 0, 0}},
        {"rep 11", rep, {}, {1, 1}, {0, 1, 0}},
        {"rep 01", rep, {}, {0, 1}, {0, 0, 1}},
        {"rep 00", rep, {}, {0, 0}, {0, 0, 0}},
        {"byte 2 is no defect", rep, {}, {2, 2}, {0, 0, 0}},
        {"byte 3 is a defect", rep, {}, {3, 0}, {1, 0, 0}},
        // The weighted peeling forest keeps grown edges by (length, edge id):
        // with equal lengths, qubits 0 and 1 span the cluster before qubit 2,
        // so the defect at check 1 peels out through qubits 1 and 0.  The
        // lighter {0, 0, 1} is not what this rule gives; it is not a fault.
        {"weighted forest by (length, id) peels through qubits 1 and 0", rep, {1, 1, 1}, {0, 1}, {1, 1, 0}},
        {"self-loop never flipped", {{3, 3}}, {}, {1}, {0, 0, 0, 0}},
        {"weighted self-loop never flipped", {{3, 3}}, {1, 1, 1, 1}, {1}, {0, 0, 0, 0}},
        // Growth must run to its end: two rounds per edge of a long arm
        // outlast a budget of n_nodes + 2 rounds.
        {"long arm reaches the boundary", {{1}, {1, 2}, {2, 3}, {3, 4}}, {}, {1, 0, 0, 0}, {0, 1, 1, 1, 1}},
        // An edge inside the active cluster {0, 1, 2} bounds every step; the
        // cluster must still grow on to the boundary.
        {"weighted growth does not stall", {{0, 1}, {1, 2}, {2, 3}}, {5, 1, 0.5, 5}, {1, 1, 1}, {1, 0, 1, 0}},
    };
    // Every case runs in all three modes, the weighted ones too, where the mode is ignored.
    for (const auto& c : cases) {
        const DecodingGraph g = graph_of(c.checks, c.weights);
        for (GrowthMode mode : {GrowthMode::Auto, GrowthMode::Sparse, GrowthMode::Dense})
            EXPECT_EQ(decode(g, c.syndrome, mode), c.correction) << c.name;
    }
}

// Bytes 4 to 6 of the 7-byte buffer lie past n_qubits and start at 0xFF, so they pass only if the
// whole buffer is cleared. The scratch is reused across the four syndromes.
TEST(UfCore, WholeBufferClearedAndUnusedQubitsNeverFlipped) {
    // Qubit 1 lies in no check; the buffer is longer than n_qubits.
    const DecodingGraph g = graph_of({{0, 2}, {2, 3}});
    UfScratch s;
    for (Bytes syndrome : {Bytes{1, 0}, Bytes{0, 1}, Bytes{1, 1}, Bytes{0, 0}}) {
        Bytes out(7, 0xFF);
        uf_core::decode_into(g, syndrome, s, out);
        EXPECT_EQ(out[1], 0);
        for (size_t i = g.n_qubits; i < out.size(); ++i) EXPECT_EQ(out[i], 0);
    }
}

// The growth rules exactly as first designed, with their round budgets
// (n_nodes + 2 rounds unweighted, n_nodes + E + 2 weighted), kept set-based
// and slow.  Where they end with no odd cluster, the kernel must build the
// same clusters from the same touched nodes.
struct ReferenceGrowth {
    // True when no cluster was left odd and without the boundary once the loop stopped. It is
    // false when the budget or a stall ended growth first.
    bool clean = false;
    // Touched nodes in ascending order, to match the kernel's sorted list.
    std::vector<uint32_t> touched;
    // Each node's final root, compared only as a partition since root choice differs.
    std::vector<uint32_t> root;  // per node
};

// The union-find here has no rank and no path compression: merge hangs rb under ra. Node n_checks
// is the boundary, and only bit 0 of each of the first n_checks syndrome bytes counts.
ReferenceGrowth reference_growth(const DecodingGraph& g, const Bytes& syndrome) {
    const uint32_t n = static_cast<uint32_t>(g.n_nodes), E = static_cast<uint32_t>(g.edges.size());
    std::vector<uint32_t> parent(n);
    std::vector<uint8_t> parity(n, 0), boundary(n, 0), touched(n, 0), half(E, 0);
    std::vector<float> grown(E, 0.0f);
    for (uint32_t v = 0; v < n; ++v) parent[v] = v;
    for (uint32_t v = 0; v < g.n_checks; ++v) parity[v] = syndrome[v] & 1;
    boundary[g.n_checks] = 1;
    auto find = [&](uint32_t x) {
        while (parent[x] != x) x = parent[x];
        return x;
    };
    auto active = [&](uint32_t v) {
        const uint32_t r = find(v);
        return parity[r] && !boundary[r];
    };
    // Both ends are marked touched even when they already share a root.
    auto merge = [&](const GraphEdge& e) {
        touched[e.node_a] = touched[e.node_b] = 1;
        const uint32_t ra = find(e.node_a), rb = find(e.node_b);
        if (ra == rb) return;
        parent[rb] = ra;
        parity[ra] ^= parity[rb];
        boundary[ra] |= boundary[rb];
    };
    auto any_active = [&] {
        for (uint32_t v = 0; v < n; ++v)
            if (active(v)) return true;
        return false;
    };
    const bool weighted = g.is_weighted();
    // For example, five nodes unweighted allow 7 rounds; the weighted budget adds one round per
    // edge.
    const uint64_t budget = weighted ? uint64_t{n} + E + 2 : uint64_t{n} + 2;
    for (uint64_t round = 0; round < budget && any_active(); ++round) {
        std::vector<uint32_t> k(E);
        // k is the number of active ends, from 0 to 2. In unweighted growth each active end adds a
        // half, so an edge between two active clusters fills in one round and an edge with one
        // active end takes two.
        for (uint32_t e = 0; e < E; ++e) k[e] = active(g.edges[e].node_a) + active(g.edges[e].node_b);
        if (!weighted) {
            bool grew = false;
            for (uint32_t e = 0; e < E; ++e)
                if (half[e] < 2 && k[e] > 0) {
                    half[e] = static_cast<uint8_t>(std::min<uint32_t>(half[e] + k[e], 2));
                    grew = true;
                }
            // Active clusters that grew no edge cannot change, so growth stops with `clean` left
            // false.
            if (!grew) break;
            for (uint32_t e = 0; e < E; ++e)
                if (half[e] == 2) merge(g.edges[e]);
            continue;
        }
        const float* len = g.edge_lengths->data();
        std::vector<uint8_t> speed(E);
        float step = INFINITY;
        for (uint32_t e = 0; e < E; ++e) {
            // Within 2e-6 of its length an edge counts as full. Speed 2 marks both full edges and
            // edges with two active ends; both merge this round without growing.
            if (grown[e] >= len[e] - 0.000002f) {
                speed[e] = 2;
                continue;
            }
            speed[e] = static_cast<uint8_t>(k[e]);
            // The step is the least time for any growing edge to fill, (len - grown) / k clamped
            // at 0. For example, len 5, grown 1 and k 2 give 2.
            if (k[e] > 0) step = std::min(step, std::max(0.0f, (len[e] - grown[e]) / static_cast<float>(k[e])));
        }
        // No unfilled edge has an active end, so no step exists and growth stops.
        if (step == INFINITY) break;
        for (uint32_t e = 0; e < E; ++e)
            if (speed[e] == 1) {
                grown[e] += step;
                // Snapping to the exact length lets the equality test in the merge loop catch this
                // edge.
                if (grown[e] >= len[e] - 0.000002f) grown[e] = len[e];
            }
        for (uint32_t e = 0; e < E; ++e)
            if (speed[e] == 2 || (speed[e] == 1 && grown[e] == len[e])) merge(g.edges[e]);
    }
    ReferenceGrowth r;
    // Judged after the loop, so a budget cut-off leaves this false.
    r.clean = !any_active();
    for (uint32_t v = 0; v < n; ++v) {
        if (touched[v]) r.touched.push_back(v);
        r.root.push_back(find(v));
    }
    return r;
}

TEST(UfCore, FaultFixturesWereCutOffByTheOldBudgets) {
    // The arm's defect at check 0 needs four edges of two rounds each to reach the boundary, which
    // is 8 rounds against 7 for five nodes.
    const DecodingGraph arm = graph_of({{1}, {1, 2}, {2, 3}, {3, 4}});
    EXPECT_FALSE(reference_growth(arm, {1, 0, 0, 0}).clean);
    const DecodingGraph stall = graph_of({{0, 1}, {1, 2}, {2, 3}}, {5, 1, 0.5, 5});
    EXPECT_FALSE(reference_growth(stall, {1, 1, 1}).clean);
}

// Whether the kernel's clusters over its touched nodes equal the reference's.
bool same_clusters(const UfScratch& s, const ReferenceGrowth& ref) {
    std::vector<uint32_t> touched = s.touched;
    std::sort(touched.begin(), touched.end());
    if (touched != ref.touched) return false;
    auto root = [&](uint32_t x) {
        while (s.node.parent[x] != x) x = s.node.parent[x];
        return x;
    };
    for (uint32_t a : touched)
        for (uint32_t b : touched)
            if ((root(a) == root(b)) != (ref.root[a] == ref.root[b])) return false;
    return true;
}

// Trials alternate between unweighted and weighted graphs, and shots cycle the defect density
// through 10, 35 and 60. The sparse decode keeps its own scratch so its clusters can be read
// afterwards.
TEST(UfCore, RandomCodesReproduceSolvableSyndromes) {
    std::mt19937_64 rng(2024);
    int compared = 0;
    for (int trial = 0; trial < 1500; ++trial) {
        const CheckLists checks = testing::random_code(rng, 12, 20);
        const bool weighted = trial % 2;
        DecodingGraph g = graph_of(checks);
        if (weighted) {
            ASSERT_TRUE(set_graph_edge_weights(g, testing::random_weights(rng, g.n_qubits)).ok());
        }
        std::vector<bool> in_check(g.n_qubits, false);
        for (const auto& c : checks)
            for (uint32_t q : c) in_check[q] = true;
        for (int shot = 0; shot < 4; ++shot) {
            const Bytes syndrome = testing::random_syndrome(rng, checks.size(), 10 + 25 * (shot % 3));
            UfScratch sparse_scratch;
            const Bytes sparse = decode(g, syndrome, GrowthMode::Sparse, &sparse_scratch);
            const Bytes dense = decode(g, syndrome, GrowthMode::Dense);
            ASSERT_EQ(sparse, dense) << "trial " << trial;
            for (uint64_t q = 0; q < g.n_qubits; ++q) {
                if (!in_check[q]) {
                    ASSERT_EQ(sparse[q], 0);
                }
            }
            // A syndrome outside the checks' span has no exact correction, so reproduction is
            // checked only when gf2_solve finds one.
            if (gf2_solve(checks, g.n_qubits, syndrome)) {
                ASSERT_EQ(testing::syndrome_of(checks, sparse), syndrome) << "trial " << trial;
            }
            const ReferenceGrowth ref = reference_growth(g, syndrome);
            // Clusters are compared only where the reference ends clean and at least one byte is
            // 1. At least 1000 of the 6000 shots must qualify.
            if (ref.clean && std::count(syndrome.begin(), syndrome.end(), 1) > 0) {
                ASSERT_TRUE(same_clusters(sparse_scratch, ref)) << "trial " << trial;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 1000);
}

TEST(UfCore, LongLivedScratchAcrossCounterWraps) {
    std::mt19937_64 rng(99);
    std::vector<DecodingGraph> graphs;
    graphs.push_back(graph_of(testing::planar_checks(7)));
    graphs.push_back(graph_of(testing::repetition_checks(40)));
    graphs.push_back(graph_of(testing::random_code(rng, 6, 9)));
    DecodingGraph weighted = graph_of(testing::planar_checks(5));
    ASSERT_TRUE(set_graph_edge_weights(weighted, testing::random_weights(rng, weighted.n_qubits)).ok());
    graphs.push_back(std::move(weighted));

    UfScratch s;  // serves every graph, large and small, in turn
    for (uint32_t offset = 0; offset < 60; ++offset) {
        // Presets that make the epoch wrap at every stage of a decode, and the
        // decode epoch and generation wrap between decodes.
        uf_core::preset_counters(s, UINT32_MAX - offset, UINT32_MAX - offset % 3, UINT32_MAX - 1 - offset % 3);
        for (int k = 0; k < 6; ++k) {
            // The graph index rotates, so consecutive decodes switch between large and small
            // graphs on the same record.
            const DecodingGraph& g = graphs[(offset + k) % graphs.size()];
            const Bytes syndrome = testing::random_syndrome(rng, g.n_checks, 5 + 20 * (k % 3));
            for (GrowthMode mode : {GrowthMode::Sparse, GrowthMode::Dense}) {
                const Bytes reused = decode(g, syndrome, mode, &s);
                // (A syndrome without defects leaves the record as it was.)
                if (std::count(syndrome.begin(), syndrome.end(), 1) > 0) {
                    // After any wrap, `touched` must still list each node once and hold no more
                    // than n_nodes entries.
                    std::set<uint32_t> distinct(s.touched.begin(), s.touched.end());
                    ASSERT_EQ(distinct.size(), s.touched.size());
                    ASSERT_LE(s.touched.size(), g.n_nodes);
                }
                // The reused record's correction must equal the one from a fresh scratch.
                ASSERT_EQ(reused, decode(g, syndrome, mode)) << "offset " << offset;
            }
        }
    }
}

}  // namespace
}  // namespace velmor
