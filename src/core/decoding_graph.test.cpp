/*
 * Tests build_decoding_graph, the decoder builders, edge weights and policy parsing. Fixed codes
 * pin the exact edge order, node offsets and incidence lists, including self-loops, boundary
 * edges, pair expansion and indices too spread out for a counting table. Random codes of both
 * policies are compared with a direct map-based build. Weight tests trace the length formula
 * through its floor, cap and w_min rule, and show that each failure leaves the earlier lengths in
 * place. Validation messages must be identical from all three builders.
 */
#include "core/decoding_graph.h"

#include <cmath>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/test_codes.h"

namespace velmor {
namespace {

// The full Reject message for qubit 1 appearing in three checks.
const char* kHyperedgeQ1K3 =
    "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
    "Qubit 1 participates in 3 checks (hyperedge).\n"
    "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
    "HyperedgePolicy::BestEffortVerified.\n"
    "(Codes from generate_surface_code_checks() contain weight-4 checks)";

TEST(DecodingGraph, RepetitionExampleLayout) {
    auto g = build_decoding_graph({{0, 1}, {1, 2}}, std::nullopt, HyperedgePolicy::Reject);
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(g->n_qubits, 3u);
    EXPECT_EQ(g->n_checks, 2u);
    EXPECT_EQ(g->n_nodes, 3u);
    // Edges follow qubit order: qubits 0 and 2 each have one check and run to boundary node 2,
    // while qubit 1 joins checks 0 and 1.
    EXPECT_EQ(g->edges, (std::vector<GraphEdge>{{0, 2, 0}, {0, 1, 1}, {1, 2, 2}}));
    EXPECT_EQ(g->node_offsets, (std::vector<uint32_t>{0, 2, 4, 6}));
    // Node 0 holds edges 0 and 1, node 1 holds edges 1 and 2, and the boundary holds edges 0 and
    // 2, each in ascending order.
    EXPECT_EQ(g->node_edges, (std::vector<uint32_t>{0, 1, 1, 2, 0, 2}));
    EXPECT_FALSE(g->verify_checks);
    EXPECT_FALSE(g->is_weighted());
}

TEST(DecodingGraph, HyperedgePolicies) {
    CheckLists checks{{0, 1}, {1, 2}, {1, 3}};
    auto rejected = build_decoding_graph(checks, std::nullopt, HyperedgePolicy::Reject);
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), kHyperedgeQ1K3);

    auto g = build_decoding_graph(checks, std::nullopt, HyperedgePolicy::BestEffortVerified);
    ASSERT_TRUE(g.ok()) << g.error();
    // Qubit 1 in checks 0, 1 and 2 expands to pairs (0,1), (0,2) and (1,2); qubits 0, 2 and 3 go
    // to boundary node 3.
    EXPECT_EQ(g->edges,
              (std::vector<GraphEdge>{{0, 3, 0}, {0, 1, 1}, {0, 2, 1}, {1, 2, 1}, {1, 3, 2}, {2, 3, 3}}));
    ASSERT_TRUE(g->verify_checks);
    EXPECT_EQ(*g->verify_checks, checks);

    // A qubit listed twice by one check counts twice.
    auto twice = build_decoding_graph({{0, 0}, {0}}, std::nullopt, HyperedgePolicy::Reject);
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().find("Qubit 0 participates in 3 checks"), std::string::npos);
    // Under Reject the smallest offending qubit is named.
    auto smallest = build_decoding_graph({{5, 1}, {5, 1}, {5, 1, 1}}, std::nullopt, HyperedgePolicy::Reject);
    ASSERT_FALSE(smallest.ok());
    EXPECT_NE(smallest.error().find("Qubit 1 participates in 4 checks"), std::string::npos);
}

TEST(DecodingGraph, SelfLoopAndUnusedQubits) {
    // n_qubits becomes 4 from the largest index, 3; qubit 3 is listed twice by check 0, so k = 2
    // gives a self-loop on node 0, which takes both incidence slots while the boundary gets none.
    auto g = build_decoding_graph({{3, 3}}, std::nullopt, HyperedgePolicy::Reject);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->n_qubits, 4u);
    EXPECT_EQ(g->edges, (std::vector<GraphEdge>{{0, 0, 3}}));
    EXPECT_EQ(g->node_offsets, (std::vector<uint32_t>{0, 2, 2}));
    EXPECT_EQ(g->node_edges, (std::vector<uint32_t>{0, 0}));
}

TEST(DecodingGraph, BuilderValidationMessages) {
    struct Case {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        const char* error;
    } cases[] = {
        {{}, std::nullopt, "check_to_qubits must be non-empty"},
        {{{0, 1}, {}}, std::nullopt, "All checks must be non-empty"},
        {{{}, {UINT32_MAX}}, std::nullopt, "All checks must be non-empty"},
        {{{0, UINT32_MAX}}, std::nullopt, "Invalid qubit index (u32::MAX)"},
        {{{0, 7}, {7, 2}}, 5, "Qubit index 7 >= n_qubits 5"},
        {{{0, 1}, {1, 2}, {1, 3}}, std::nullopt, kHyperedgeQ1K3},
    };
    // The weights are never reached, since each case fails before set_graph_edge_weights runs.
    const double w[] = {1.0, 1.0, 1.0, 1.0};
    for (const auto& c : cases) {
        // All three builders must report the same first failure for each case.
        for (int builder = 0; builder < 3; ++builder) {
            Result<DecodingGraph> r =
                builder == 0   ? new_uf_decoder(c.checks, c.n_qubits)
                : builder == 1 ? new_fast_uf_decoder(c.checks, c.n_qubits, HyperedgePolicy::Reject)
                               : build_uf_decoder(c.checks, c.n_qubits, HyperedgePolicy::Reject, w);
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // An explicit n_qubits above the largest index is kept as given.
    auto big = new_uf_decoder({{0, 7}, {7, 2}}, 12);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->n_qubits, 12u);
}

TEST(DecodingGraph, HugeQubitCountsNeedNoPerQubitMemory) {
    // Indices spread far wider than the lists, and an n_qubits no table
    // could hold, still build in memory proportional to the lists.
    auto g = build_decoding_graph({{0, 4000000000u}, {4000000000u, 7}}, uint64_t{1} << 62,
                                  HyperedgePolicy::Reject);
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(g->n_qubits, uint64_t{1} << 62);
    // These indices take the sorting path; edges follow qubit order 0, 7 and 4000000000, and only
    // the last joins both checks.
    EXPECT_EQ(g->edges, (std::vector<GraphEdge>{{0, 2, 0}, {1, 2, 7}, {0, 1, 4000000000u}}));
}

// Incidence lists against a direct build on random codes of both policies.
TEST(DecodingGraph, IncidenceMatchesDirectBuild) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        CheckLists checks = testing::random_code(rng, 8, 14, trial % 2 ? 5 : 2);
        auto g = build_decoding_graph(checks, std::nullopt, HyperedgePolicy::BestEffortVerified);
        ASSERT_TRUE(g.ok()) << g.error();
        // The reference groups checks per qubit in a sorted map, in check order, which mirrors
        // group_by_qubit.
        std::map<uint32_t, std::vector<uint32_t>> of_qubit;
        for (uint32_t c = 0; c < checks.size(); ++c)
            for (uint32_t q : checks[c]) of_qubit[q].push_back(c);
        std::vector<GraphEdge> expected;
        bool expanded = false;
        for (auto& [q, cs] : of_qubit) {
            // A single check gives a boundary edge, while two or more give all pairs i < j, as the
            // build does.
            if (cs.size() == 1) expected.push_back({cs[0], static_cast<uint32_t>(checks.size()), q});
            for (size_t i = 0; i < cs.size() && cs.size() >= 2; ++i)
                for (size_t j = i + 1; j < cs.size(); ++j) expected.push_back({cs[i], cs[j], q});
            expanded |= cs.size() >= 3;
        }
        ASSERT_EQ(g->edges, expected);
        EXPECT_EQ(g->verify_checks.has_value(), expanded);
        ASSERT_EQ(g->node_offsets.size(), g->n_nodes + 1);
        EXPECT_EQ(g->node_offsets.back(), 2 * g->edges.size());
        // The expected list for each node scans edge ids in ascending order; a self-loop adds its
        // id twice.
        for (uint32_t v = 0; v < g->n_nodes; ++v) {
            std::vector<uint32_t> want;
            for (uint32_t id = 0; id < expected.size(); ++id) {
                if (expected[id].node_a == v) want.push_back(id);
                if (expected[id].node_b == v) want.push_back(id);
            }
            auto got = g->incident_edges(v);
            EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), want);
        }
    }
}

TEST(DecodingGraph, EdgeLengthsFromWeights) {
    auto g = build_decoding_graph({{0, 1}, {1, 2}}, std::nullopt, HyperedgePolicy::Reject);
    ASSERT_TRUE(g.ok());
    // w_min is 0.5, so the lengths are 2 * 1 / 0.5 = 4, 2 * 2 / 0.5 = 8 and 2 * 0.5 / 0.5 = 2.
    const double w1[] = {1.0, 2.0, 0.5};
    ASSERT_TRUE(set_graph_edge_weights(*g, w1).ok());
    EXPECT_EQ(*g->edge_lengths, (std::vector<float>{4, 8, 2}));

    struct Case {
        std::vector<double> weights;
        std::vector<float> lengths;
    } cases[] = {
        {{1.0, 1e6, 1.0}, {2, 4096, 2}},       // capped
        {{-3.0, 0.0, 1.5}, {2, 2, 2}},         // zero and below count as w_min
        {{1.0, 2047.5, 1.0}, {2, 4095, 2}},
        {{3.0, 1.0, 1.0}, {6, 2, 2}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(set_graph_edge_weights(*g, c.weights).ok());
        EXPECT_EQ(*g->edge_lengths, c.lengths);
    }

    // Qubits without edges take no part in w_min.
    auto sparse = build_decoding_graph({{0, 1}}, 4, HyperedgePolicy::Reject);
    ASSERT_TRUE(sparse.ok());
    const double w2[] = {1.0, 2.0, 0.01, 0.01};
    ASSERT_TRUE(set_graph_edge_weights(*sparse, w2).ok());
    EXPECT_EQ(*sparse->edge_lengths, (std::vector<float>{2, 4}));
}

TEST(DecodingGraph, WeightFailuresLeaveGraphUnchanged) {
    auto g = build_decoding_graph({{0, 1}, {1, 2}}, std::nullopt, HyperedgePolicy::Reject);
    ASSERT_TRUE(g.ok());
    const double good[] = {1.0, 2.0, 0.5};
    // These lengths, {4, 8, 2}, must survive every failing call below.
    ASSERT_TRUE(set_graph_edge_weights(*g, good).ok());
    struct Case {
        std::vector<double> weights;
        const char* error;
    } cases[] = {
        {{1.0, 1.0}, "qubit_weights length 2 != n_qubits 3"},
        {{1.0, NAN, 1.0}, "qubit_weights[1] is NaN — weights must be finite"},
        {{1.0, 1.0, INFINITY}, "qubit_weights[2] is inf — weights must be finite"},
        {{-INFINITY, NAN, 1.0}, "qubit_weights[0] is -inf — weights must be finite"},
        {{0.0, 0.0, 0.0}, "no edge carries a positive weight — cannot build a weighted growth metric"},
        {{-1.0, 0.0, -2.0}, "no edge carries a positive weight — cannot build a weighted growth metric"},
    };
    for (const auto& c : cases) {
        auto s = set_graph_edge_weights(*g, c.weights);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error);
        EXPECT_EQ(*g->edge_lengths, (std::vector<float>{4, 8, 2}));
    }
    // build_uf_decoder returns the weights' message after a successful build.
    auto built = build_uf_decoder({{0, 1}, {1, 2}}, std::nullopt, HyperedgePolicy::Reject,
                                  std::vector<double>{0.0, 0.0, 0.0});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "no edge carries a positive weight — cannot build a weighted growth metric");
    auto ok = build_uf_decoder({{0, 1}, {1, 2}}, std::nullopt, HyperedgePolicy::Reject, good);
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok->is_weighted());
}

TEST(DecodingGraph, PolicyNames) {
    EXPECT_EQ(parse_hyperedge_policy("reject").value(), HyperedgePolicy::Reject);
    EXPECT_EQ(parse_hyperedge_policy("best_effort_verified").value(), HyperedgePolicy::BestEffortVerified);
    // Matching is exact: a different case, leading space or empty text each fail with the same
    // message shape.
    for (const char* bad : {"Reject", " reject", ""}) {
        auto r = parse_hyperedge_policy(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), std::string("unknown hyperedge_policy '") + bad +
                                 "': expected 'reject' or 'best_effort_verified'");
    }
}

}  // namespace
}  // namespace velmor
