#include "history/space_time_decoder.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/decoder.h"

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;
using Doubles = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

SpaceTimeDecoder build_ok(CheckLists checks, Bytes types, uint64_t rounds, Doubles p_data, Doubles p_meas,
                          std::optional<uint64_t> n_qubits = std::nullopt) {
    auto r = build_space_time_decoder(std::move(checks), types, n_qubits, rounds, p_data, p_meas);
    if (!r) throw std::runtime_error(r.error());
    return std::move(r).value();
}

// ---- construction ------------------------------------------------------------------

TEST(SpaceTimeBuild, FailuresInPrecedence) {
    const CheckLists rep = {{0, 1}, {1, 2}};
    struct Case {
        CheckLists checks;
        Bytes types;
        std::optional<uint64_t> n_qubits;
        uint64_t rounds;
        Doubles p_data, p_meas;
        std::string message;
    } cases[] = {
        // Each row also breaks every later rule, so only the first can be reported.
        {{}, {0}, std::nullopt, 0, {}, {}, "check_to_qubits must be non-empty"},
        {rep, {0}, std::nullopt, 0, {}, {}, "check_types length 1 must match check_to_qubits length 2"},
        {rep, {0, 0}, std::nullopt, 0, {}, {}, "n_rounds must be > 0"},
        {rep, {0, 0}, std::nullopt, 1, {}, {0.1}, "p_meas length 1 must match check_to_qubits length 2"},
        {rep, {0, 0}, std::nullopt, 1, {0.1}, {0.1, 0.1}, "p_data length 1 must match n_qubits 3"},
        {rep, {0, 0}, 5, 1, {0.1, 0.1, 0.1}, {0.1, 0.1}, "p_data length 3 must match n_qubits 5"},
        {{{}, {}}, {0, 0}, std::nullopt, 1, {}, {0.1, 0.1}, "All checks must be non-empty"},
        {rep, {0, 0}, std::nullopt, 1, {0.1, kNaN, 2.0}, {2.0, 0.1}, "p_data[1] = NaN must be in [0.0, 1.0)"},
        {rep, {0, 0}, std::nullopt, 1, {0.1, 0.1, 1e21}, {2.0, 0.1}, "p_data[2] = 1000000000000000000000 must be in [0.0, 1.0)"},
        {rep, {0, 0}, std::nullopt, 1, {0.1, 0.1, -0.0 - 1.5}, {0.1, 0.1}, "p_data[2] = -1.5 must be in [0.0, 1.0)"},
        {rep, {0, 0}, std::nullopt, 1, {0.1, 0.1, 1.0}, {0.1, 0.1}, "p_data[2] = 1 must be in [0.0, 1.0)"},
        {rep, {0, 0}, std::nullopt, 1, {0.1, 0.1, 0.1}, {0.1, kInf}, "p_meas[1] = inf must be in [0.0, 1.0)"},
        // The index is the position among the checks of that type.
        {{{0, 1}, {1, 2}, {2, 3}}, {1, 0, 1}, std::nullopt, 1, {0, 0, 0, 0}, {0.1, 0.1, -kInf}, "p_meas[1] = -inf must be in [0.0, 1.0)"},
        // Checks of other types are never tested, and without a lattice nothing is.
        {rep, {2, 3}, std::nullopt, 1, {kNaN, 0.1, 0.1}, {7.0, 7.0}, "no non-empty check lattice could be built"},
        // The fallback's own checks come after the probabilities.
        {rep, {0, 0}, 2, 1, {0.1, 0.1}, {0.1, 0.1}, "Qubit index 2 >= n_qubits 2"},
        {{{0, 4294967295u}}, {0}, 1, 1, {0.1}, {0.1}, "Invalid qubit index (u32::MAX)"},
    };
    for (const auto& c : cases) {
        auto r = build_space_time_decoder(c.checks, c.types, c.n_qubits, c.rounds, c.p_data, c.p_meas);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
    // p_meas of a check of another type is never tested.
    EXPECT_TRUE(build_space_time_decoder(rep, Bytes{0, 2}, std::nullopt, 1, Doubles(3, 0.1), Doubles{0.1, 7.0}).ok());
}

TEST(SpaceTimeBuild, QubitInTwoChecksOfEachTypeIsRefusedByTheFallback) {
    auto r = build_space_time_decoder({{0, 1}, {0, 2}, {0, 3}, {0, 4}}, Bytes{0, 0, 1, 1}, std::nullopt, 2,
                                      Doubles(5, 0.1), Doubles(4, 0.1));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Qubit 0 participates in 4 checks (hyperedge)"), std::string::npos) << r.error();
}

TEST(SpaceTimeBuild, Weights) {
    EXPECT_NEAR(space_time_weight(0.0), std::log(999999999.0), 1e-12);
    EXPECT_NEAR(space_time_weight(0.0), 20.7233, 1e-4);
    EXPECT_NEAR(space_time_weight(0.999999999), -20.7233, 1e-4);
    EXPECT_EQ(space_time_weight(0.5), 0.0);
    EXPECT_EQ(space_time_weight(0.1), std::log(0.9 / 0.1));
    EXPECT_EQ(space_time_matching_cost(1.5), 98304);
    EXPECT_EQ(space_time_matching_cost(0.5 / 65536), 1);  // half away from zero
    EXPECT_EQ(space_time_matching_cost(-0.5 / 65536), -1);
    EXPECT_EQ(space_time_matching_cost(kNaN), 0);
    EXPECT_EQ(space_time_matching_cost(kInf), INT64_MAX);
    EXPECT_EQ(space_time_matching_cost(1e300), INT64_MAX);
}

TEST(SpaceTimeBuild, RecordShape) {
    // The worked example: one lattice of two checks on three qubits; qubits 0
    // and 2 give it its space boundary.
    auto d = build_ok({{0, 1}, {1, 2}}, {0, 0}, 3, {0.01, 0.01, 0.01}, {0.01, 0.01});
    EXPECT_EQ(d.n_qubits, 3u);
    EXPECT_EQ(d.n_checks, 2u);
    EXPECT_EQ(d.n_rounds, 3u);
    EXPECT_EQ(d.n_rounds_buffered(), 0u);
    EXPECT_EQ(d.k_base, 4u);
    ASSERT_EQ(d.lattices.size(), 1u);
    EXPECT_TRUE(d.lattices[0].graph.has_space_boundary);
    EXPECT_EQ(d.lattices[0].graph.node_count(), 2u * 3 + 2);

    // All checks of type 1: one lattice, describing them.
    auto t1 = build_ok({{0, 1}, {1, 2}}, {1, 1}, 1, {0.1, 0.1, 0.1}, {0.1, 0.1});
    ASSERT_EQ(t1.lattices.size(), 1u);
    EXPECT_EQ(t1.lattices[0].global_index, (std::vector<uint64_t>{0, 1}));

    // Other types still count as checks but hold no nodes.
    auto mixed = build_ok({{0, 1}, {1, 2}, {2, 3}, {3, 4}}, {1, 7, 0, 1}, 2, Doubles(5, 0.1), {0.1, 0.2, 0.3, 0.4});
    EXPECT_EQ(mixed.n_checks, 4u);
    ASSERT_EQ(mixed.lattices.size(), 2u);
    EXPECT_EQ(mixed.lattices[0].global_index, (std::vector<uint64_t>{2}));
    EXPECT_EQ(mixed.lattices[1].global_index, (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(mixed.lattices[1].graph.meas_weight[1], space_time_weight(0.4));

    // A ring has no qubit in exactly one check: the boundary node exists, edgeless.
    auto ring = build_ok({{0, 1}, {1, 2}, {2, 0}}, {0, 0, 0}, 2, Doubles(3, 0.1), Doubles(3, 0.1));
    EXPECT_FALSE(ring.lattices[0].graph.has_space_boundary);
    EXPECT_TRUE(ring.lattices[0].graph.adjacency(ring.lattices[0].graph.space_boundary).empty());

    // Extra qubits have no edges but still need probabilities.
    auto extra = build_ok({{0, 1}}, {0}, 1, Doubles(5, 0.1), {0.1}, 5);
    EXPECT_EQ(extra.n_qubits, 5u);
    EXPECT_EQ(extra.lattices[0].graph.adjacency(0).size(), 2u + 1);
}

// The graph as a list of adjacency arrays, built the literal way: every edge
// appended to both endpoints' arrays in the documented insertion order.
std::vector<std::vector<SpaceTimeEdge>> materialise(const CheckLists& lat_checks, const Doubles& p_data,
                                                     const Doubles& lat_p_meas, uint64_t R) {
    const uint64_t m = lat_checks.size();
    const uint64_t SB = m * R, TB = m * R + 1;
    std::vector<std::vector<SpaceTimeEdge>> adj(m * R + 2);
    auto add = [&](uint64_t a, uint64_t b, double w, SpaceTimeEdgeKind k, uint32_t pos, uint64_t round) {
        adj[a].push_back({b, w, k, pos, round});
        adj[b].push_back({a, w, k, pos, round});
    };
    for (uint32_t q = 0; q < p_data.size(); ++q) {
        std::vector<uint64_t> in;
        for (uint64_t c = 0; c < m; ++c)
            for (uint32_t x : lat_checks[c])
                if (x == q) in.push_back(c);
        const double w = space_time_weight(p_data[q]);
        if (in.size() == 1)
            for (uint64_t r = 0; r < R; ++r) add(in[0] + r * m, SB, w, SpaceTimeEdgeKind::Data, q, r);
        for (size_t i = 0; i < in.size() && in.size() >= 2; ++i)
            for (size_t j = i + 1; j < in.size(); ++j)
                for (uint64_t r = 0; r < R; ++r) add(in[i] + r * m, in[j] + r * m, w, SpaceTimeEdgeKind::Data, q, r);
    }
    for (uint64_t c = 0; c < m; ++c)
        for (uint64_t r = 0; r + 1 < R; ++r)
            add(c + r * m, c + (r + 1) * m, space_time_weight(lat_p_meas[c]), SpaceTimeEdgeKind::Measurement,
                static_cast<uint32_t>(c), r);
    for (uint64_t c = 0; c < m; ++c) {
        const double w = space_time_weight(lat_p_meas[c]);
        add(c, TB, w, SpaceTimeEdgeKind::Measurement, static_cast<uint32_t>(c), 0);
        if (R > 1) add(c + (R - 1) * m, TB, w, SpaceTimeEdgeKind::Measurement, static_cast<uint32_t>(c), R - 1);
    }
    return adj;
}

TEST(SpaceTimeGraph, AdjacencyEqualsTheLiteralConstruction) {
    struct Case {
        CheckLists checks;
        Bytes types;
        uint64_t rounds;
    } cases[] = {
        {{{0, 1}, {1, 2}, {2, 3}}, {0, 0, 0}, 1},
        {{{0, 1}, {1, 2}, {2, 3}}, {0, 0, 0}, 4},
        {{{0, 1, 2}, {2, 3}, {3, 0}}, {0, 1, 0}, 3},
        {{{0, 0}, {1, 2}, {2, 1}}, {1, 1, 1}, 2},  // a qubit twice in one check: a self-loop edge
        {{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}, {0, 5, 1, 0, 1}, 3},
    };
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        uint64_t nq = 0;
        for (const auto& ch : c.checks)
            for (uint32_t q : ch) nq = std::max<uint64_t>(nq, q + 1);
        Doubles p_data(nq), p_meas(c.checks.size());
        for (auto& p : p_data) p = (rng() % 1000) / 2000.0;
        for (auto& p : p_meas) p = (rng() % 1000) / 2000.0;
        auto d = build_ok(c.checks, c.types, c.rounds, p_data, p_meas);
        size_t li = 0;
        for (uint8_t t : {0, 1}) {
            CheckLists lc;
            Doubles lp;
            for (size_t i = 0; i < c.checks.size(); ++i)
                if (c.types[i] == t) {
                    lc.push_back(c.checks[i]);
                    lp.push_back(p_meas[i]);
                }
            if (lc.empty()) continue;
            const auto want = materialise(lc, p_data, lp, c.rounds);
            const SpaceTimeGraph& g = d.lattices[li++].graph;
            ASSERT_EQ(g.node_count(), want.size());
            for (uint64_t v = 0; v < want.size(); ++v) EXPECT_EQ(g.adjacency(v), want[v]) << "node " << v;
        }
        EXPECT_EQ(li, d.lattices.size());
    }
}

// Dijkstra against Bellman-Ford over the literal graph (weights clamped at 0).
TEST(SpaceTimeGraph, ShortestPathsAgreeWithBellmanFord) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        const uint32_t n_checks = 2 + rng() % 5;
        CheckLists checks;
        for (uint32_t i = 0; i < n_checks; ++i) checks.push_back({i, i + 1});
        Bytes types(n_checks, 0);
        const uint64_t R = 1 + rng() % 4;
        Doubles p_data(n_checks + 1), p_meas(n_checks);
        for (auto& p : p_data) p = (rng() % 999) / 1000.0;  // includes probabilities above 0.5
        for (auto& p : p_meas) p = (rng() % 999) / 1000.0;
        auto d = build_ok(checks, types, R, p_data, p_meas);
        const SpaceTimeGraph& g = d.lattices[0].graph;
        const auto adj = materialise(checks, p_data, p_meas, R);
        for (uint64_t src : {g.space_boundary, g.time_boundary, uint64_t{0}}) {
            std::vector<double> dist(adj.size(), kInf);
            dist[src] = 0;
            for (size_t it = 0; it < adj.size(); ++it)
                for (uint64_t u = 0; u < adj.size(); ++u)
                    for (const auto& e : adj[u])
                        dist[e.neighbour] = std::min(dist[e.neighbour], dist[u] + std::max(e.weight, 0.0));
            const auto tree = space_time_shortest_paths(g, src);
            for (uint64_t v = 0; v < adj.size(); ++v) {
                ASSERT_NEAR(tree.nodes[v].distance, dist[v], 1e-9);
                // The predecessor chain adds up to the distance.
                double sum = 0;
                uint64_t x = v;
                while (tree.nodes[x].predecessor != kNoNode) {
                    const uint64_t p = tree.nodes[x].predecessor;
                    double best = kInf;
                    for (const auto& e : adj[p])
                        if (e.neighbour == x && e.kind == tree.nodes[x].edge.kind &&
                            e.position == tree.nodes[x].edge.position)
                            best = std::min(best, std::max(e.weight, 0.0));
                    sum += best;
                    x = p;
                }
                EXPECT_EQ(x, src);
                EXPECT_NEAR(sum, dist[v], 1e-9);
            }
        }
    }
}

// ---- history ---------------------------------------------------------------------

TEST(SpaceTimeHistory, PushSlidesAndRefusesWrongLengths) {
    auto d = build_ok({{0, 1}, {1, 2}}, {0, 0}, 2, Doubles(3, 0.1), Doubles(2, 0.1));
    auto bad = space_time_push_round(d, Bytes{1, 0, 0});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "round_syndrome length 3 must match n_checks 2");
    EXPECT_EQ(space_time_push_round(d, Bytes{}).error(), "round_syndrome length 0 must match n_checks 2");
    EXPECT_EQ(d.n_rounds_buffered(), 0u);
    for (uint8_t r = 1; r <= 3; ++r) ASSERT_TRUE(space_time_push_round(d, Bytes{r, 7}).ok());
    EXPECT_EQ(d.n_rounds_buffered(), 2u);
    const auto r0 = d.history.round(0), r1 = d.history.round(1);
    EXPECT_EQ(Bytes(r0.begin(), r0.end()), (Bytes{2, 7}));  // stored unchanged
    EXPECT_EQ(Bytes(r1.begin(), r1.end()), (Bytes{3, 7}));
    space_time_clear_history(d);
    EXPECT_EQ(d.n_rounds_buffered(), 0u);
}

TEST(SpaceTimeHistory, HugeRoundCountsReserveNothing) {
    // The graph is never materialised and the history grows with the rounds
    // pushed, so a huge capacity builds at once.
    auto d = build_ok({{0, 1}, {1, 2}}, {0, 0}, uint64_t{1} << 40, Doubles(3, 0.1), Doubles(2, 0.1));
    ASSERT_TRUE(space_time_push_round(d, Bytes{1, 0}).ok());
    EXPECT_EQ(d.n_rounds_buffered(), 1u);
    // A node count that cannot even be addressed is refused as out of memory.
    EXPECT_THROW((void)build_space_time_decoder({{0, 1}, {1, 2}}, Bytes{0, 0}, std::nullopt, UINT64_MAX / 2,
                                                Doubles(3, 0.1), Doubles(2, 0.1)),
                 std::bad_alloc);
}

// ---- decode ------------------------------------------------------------------------

// What every decode must satisfy.  A fallback gives exactly the union-find
// decode of the newest round.  Otherwise, by the caller's own check lists,
// the correction reproduces the newest round at every check of type 0 or 1
// once the measurement errors the matching placed in that round are counted,
// and a check of any other type (never matched) reads 0 with no error placed.
void expect_valid(const SpaceTimeDecoder& d, const CheckLists& checks, const Bytes& types, const Bytes& c,
                  const SpaceTimeDecodeInfo& info) {
    ASSERT_GT(d.history.size(), 0u);
    const auto newest = d.history.round(d.history.size() - 1);
    ASSERT_EQ(c.size(), d.n_qubits);
    for (uint8_t b : c) ASSERT_LE(b, 1);
    if (d.last_decode_used_fallback.load()) {
        EXPECT_EQ(c, uf_decode(d.fallback, newest));
        return;
    }
    ASSERT_EQ(info.newest_round_flags.size(), checks.size());
    for (size_t i = 0; i < checks.size(); ++i) {
        const uint8_t flag = info.newest_round_flags[i];
        if (types[i] > 1) {
            EXPECT_EQ(newest[i], 0) << "check " << i;
            EXPECT_EQ(flag, 0) << "check " << i;
            continue;
        }
        uint8_t parity = 0;
        for (uint32_t q : checks[i]) parity ^= c[q];
        EXPECT_EQ(parity ^ flag, newest[i]) << "check " << i;
    }
}


struct Scenario {
    const char* name;
    CheckLists checks;
    Bytes types;
    uint64_t rounds;
    Doubles p_data, p_meas;
    std::vector<Bytes> history;
    Bytes expect;  // empty: the fallback's union-find decode of the newest round
    bool fallback;
};

TEST(SpaceTimeDecode, Scenarios) {
    const CheckLists rep4 = {{0, 1}, {1, 2}, {2, 3}};
    const CheckLists rep6 = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};
    const Scenario cases[] = {
        {"empty history", rep4, {0, 0, 0}, 3, Doubles(4, 0.1), Doubles(3, 0.1), {}, {0, 0, 0, 0}, false},
        // Space and time boundary at equal distance: the space path wins.
        {"tie goes to space", rep4, {0, 0, 0}, 1, Doubles(4, 0.1), Doubles(3, 0.1), {{1, 0, 0}}, {1, 0, 0, 0}, false},
        {"space boundary nearer", rep4, {0, 0, 0}, 1, Doubles(4, 0.1), Doubles(3, 0.01), {{1, 0, 0}}, {1, 0, 0, 0}, false},
        // A measurement error in the newest round explains the defect.
        {"time boundary nearer", rep4, {0, 0, 0}, 1, Doubles(4, 0.1), Doubles(3, 0.3), {{1, 0, 0}}, {0, 0, 0, 0}, false},
        // A check that flips for one round: two detectors joined by one
        // measurement edge, no data correction.
        {"measurement blip", rep4, {0, 0, 0}, 3, {0.01, 0.02, 0.03, 0.04}, Doubles(3, 0.01),
         {{0, 0, 0}, {0, 1, 0}, {0, 0, 0}}, {0, 0, 0, 0}, false},
        // A data error from round 1 on: one detector pair in round 1 joined by
        // the qubit's edge.
        {"persistent data error", rep4, {0, 0, 0}, 3, {0.05, 0.04, 0.03, 0.02}, Doubles(3, 0.001),
         {{0, 0, 0}, {1, 1, 0}, {1, 1, 0}}, {0, 1, 0, 0}, false},
        {"persistent error seen once", rep4, {0, 0, 0}, 3, {0.05, 0.04, 0.03, 0.02}, Doubles(3, 0.001),
         {{0, 1, 1}}, {0, 0, 1, 0}, false},
        // Two defects, one nearest the space boundary and one nearest the
        // time boundary, whose joint path is longer than both boundary paths.
        {"pair sent to the boundary", rep6, {0, 0, 0, 0, 0}, 1, {0.2, 0.01, 0.01, 0.01, 0.01, 0.01},
         {1e-4, 1e-4, 1e-4, 1e-4, 0.2}, {{1, 0, 0, 0, 1}}, {1, 0, 0, 0, 0, 0}, false},
        // Fewer rounds than layers: the defect in the newest round leaves
        // through the empty upper layers, flagging a measurement error there.
        {"upper layers", rep4, {0, 0, 0}, 4, Doubles(4, 0.001), Doubles(3, 0.1),
         {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}}, {0, 0, 0, 0}, false},
        // Whole bytes are compared: a 2 or 3 is never reproduced.
        {"byte 2 falls back", rep4, {0, 0, 0}, 1, Doubles(4, 0.1), Doubles(3, 0.01), {{2, 0, 0}}, {}, true},
        {"byte 3 falls back", rep4, {0, 0, 0}, 2, Doubles(4, 0.1), Doubles(3, 0.01), {{0, 0, 0}, {3, 0, 0}}, {}, true},
        {"other check type fires", rep4, {0, 0, 2}, 1, Doubles(4, 0.1), Doubles(3, 0.01), {{0, 0, 1}}, {}, true},
        // Both lattices flip qubit 0; the XOR cancels it and the check is not
        // reproduced.
        {"lattices cancel", {{0, 1}, {0, 2}}, {0, 1}, 1, {0.3, 0.01, 0.01}, {0.001, 0.001}, {{1, 1}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = build_ok(c.checks, c.types, c.rounds, c.p_data, c.p_meas);
        for (const auto& r : c.history) ASSERT_TRUE(space_time_push_round(d, r).ok());
        d.last_decode_used_fallback = !c.fallback;  // must be rewritten
        const Bytes got = space_time_decode(d);
        Bytes want = c.expect;
        if (want.empty()) {
            const auto newest = d.history.round(d.history.size() - 1);
            want = uf_decode(d.fallback, newest);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(d.last_decode_used_fallback.load(), c.fallback);
        EXPECT_EQ(d.fallback_count.load(), c.fallback ? 1u : 0u);
        // The history is not consumed: a second decode repeats the first.
        EXPECT_EQ(space_time_decode(d), got);
        EXPECT_EQ(d.fallback_count.load(), c.fallback ? 2u : 0u);
    }
}

TEST(SpaceTimeDecode, WindowSeesOnlyTheNewestRounds) {
    const CheckLists rep4 = {{0, 1}, {1, 2}, {2, 3}};
    auto slid = build_ok(rep4, {0, 0, 0}, 2, {0.05, 0.04, 0.03, 0.02}, Doubles(3, 0.001));
    auto fresh = build_ok(rep4, {0, 0, 0}, 2, {0.05, 0.04, 0.03, 0.02}, Doubles(3, 0.001));
    const std::vector<Bytes> rounds = {{1, 0, 0}, {1, 1, 1}, {0, 1, 0}, {0, 1, 1}};
    for (const auto& r : rounds) ASSERT_TRUE(space_time_push_round(slid, r).ok());
    for (size_t i = 2; i < rounds.size(); ++i) ASSERT_TRUE(space_time_push_round(fresh, rounds[i]).ok());
    EXPECT_EQ(slid.n_rounds_buffered(), 2u);
    EXPECT_EQ(space_time_decode(slid), space_time_decode(fresh));
}

// Decodes only read the record: threads decoding one record at once, the
// first of them building the shared boundary trees, agree with a lone decode
// on a fresh record.
TEST(SpaceTimeDecode, ConcurrentDecodesShareTheBoundaryTrees) {
    const uint32_t n = 24;
    CheckLists checks;
    Bytes types(n);
    for (uint32_t i = 0; i < n; ++i) {
        checks.push_back({i, i + 1});
        types[i] = i % 3 == 0;
    }
    auto make = [&] {
        auto d = build_ok(checks, types, 4, Doubles(n + 1, 0.05), Doubles(n, 0.02));
        std::mt19937 rng(8);
        for (int r = 0; r < 4; ++r) {
            Bytes round(n);
            for (auto& b : round) b = rng() % 5 == 0;
            EXPECT_TRUE(space_time_push_round(d, round).ok());
        }
        return d;
    };
    auto lone = make();
    const Bytes want = space_time_decode(lone);
    auto shared = make();
    std::vector<Bytes> got(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) got[t] = space_time_decode(shared);
        });
    for (auto& th : threads) th.join();
    for (const Bytes& g : got) EXPECT_EQ(g, want);
    EXPECT_EQ(shared.fallback_count.load(), lone.fallback_count.load() * got.size() * 5);
}

TEST(SpaceTimeDecode, ClearKeepsCounters) {
    auto d = build_ok({{0, 1}, {1, 2}}, {0, 0}, 1, Doubles(3, 0.1), Doubles(2, 0.1));
    ASSERT_TRUE(space_time_push_round(d, Bytes{2, 0}).ok());
    (void)space_time_decode(d);
    space_time_clear_history(d);
    EXPECT_EQ(d.fallback_count.load(), 1u);
    EXPECT_TRUE(d.last_decode_used_fallback.load());
    EXPECT_EQ(space_time_decode(d), Bytes(3, 0));
    EXPECT_FALSE(d.last_decode_used_fallback.load());
    EXPECT_EQ(d.fallback_count.load(), 1u);
}

// Probabilities above 0.5 make negative weights; every search still ends, and
// the result is valid.  With measurement errors priced out (p_meas small)
// while data edges cost nothing, every round's detectors leave through data
// edges in their own layer, so no measurement error is placed and the result
// reproduces the newest round exactly.
TEST(SpaceTimeDecode, ProbabilitiesAboveOneHalfTerminateWithValidResults) {
    const uint32_t n = 12;
    CheckLists checks;
    for (uint32_t i = 0; i < n; ++i) checks.push_back({i, i + 1});
    const Bytes types(n, 0);
    for (const double p_meas : {0.9, 0.001}) {
        SCOPED_TRACE(p_meas);
        auto d = build_ok(checks, types, 5, Doubles(n + 1, 0.9), Doubles(n, p_meas));
        std::mt19937 rng(1);
        for (int r = 0; r < 5; ++r) {
            Bytes round(n);
            for (auto& b : round) b = rng() % 2;
            ASSERT_TRUE(space_time_push_round(d, round).ok());
        }
        SpaceTimeDecodeInfo info;
        const Bytes c = space_time_decode(d, &info);
        ASSERT_EQ(c.size(), n + 1u);
        expect_valid(d, checks, types, c, info);
        if (p_meas < 0.5) {
            EXPECT_FALSE(d.last_decode_used_fallback.load());
            EXPECT_EQ(info.newest_round_flags, Bytes(n, 0));
        }
    }
}

// One round, measurement errors priced out (p_meas = 0): on repetition and
// ring codes with at most five defects every candidate list is complete and
// the matching exact, so the correction is a minimum-weight one that
// reproduces the round (brute force over all corrections).
TEST(SpaceTimeDecode, SingleRoundIsMinimumWeightOnSmallCodes) {
    std::mt19937 rng(17);
    int checked = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const bool ring = trial % 2;
        const uint32_t nq = 3 + rng() % 7;
        CheckLists checks;
        const uint32_t n = ring ? nq : nq - 1;
        for (uint32_t i = 0; i < n; ++i) checks.push_back({i, (i + 1) % nq});
        auto d = build_ok(checks, Bytes(n, 0), 1 + rng() % 3, Doubles(nq, 0.1), Doubles(n, 0.0));
        // A syndrome of a random error, so that it can be reproduced.
        Bytes err(nq), round(n, 0);
        for (auto& e : err) e = rng() % 3 == 0;
        int defects = 0;
        for (uint32_t i = 0; i < n; ++i) {
            round[i] = err[checks[i][0]] ^ err[checks[i][1]];
            defects += round[i];
        }
        if (defects > 5) continue;
        ++checked;
        ASSERT_TRUE(space_time_push_round(d, round).ok());
        const Bytes c = space_time_decode(d);
        ASSERT_FALSE(d.last_decode_used_fallback.load());
        int best = 1 << 30;
        for (uint32_t mask = 0; mask < (1u << nq); ++mask) {
            bool ok = true;
            for (uint32_t i = 0; i < n && ok; ++i) ok = (((mask >> checks[i][0]) ^ (mask >> checks[i][1])) & 1) == round[i];
            if (ok) best = std::min(best, __builtin_popcount(mask));
        }
        int weight = 0;
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(c[checks[i][0]] ^ c[checks[i][1]], round[i]);
        for (uint8_t b : c) weight += b;
        EXPECT_EQ(weight, best);
    }
    EXPECT_GT(checked, 100);
}

// Random histories over random codes: the decode is repeatable and valid (see
// expect_valid), and the fallback counter follows the flag.  Many defects
// exercise the wider candidate search (k grows past 4).
TEST(SpaceTimeDecode, RandomHistoriesAreValid) {
    std::mt19937 rng(99);
    int faithful = 0, fell_back = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const uint32_t n = 3 + rng() % 60;
        const bool ring = rng() % 2;
        CheckLists checks;
        for (uint32_t i = 0; i < n; ++i) checks.push_back({i, ring ? (i + 1) % n : i + 1});
        const uint64_t nq = ring ? n : n + 1;
        Bytes types(n);
        for (auto& t : types) t = rng() % 4 == 0 ? 1 : 0;
        if (rng() % 8 == 0) types[rng() % n] = 9;
        const uint64_t R = 1 + rng() % 6;
        Doubles p_data(nq), p_meas(n);
        for (auto& p : p_data) p = 0.001 + (rng() % 400) / 1000.0;
        for (auto& p : p_meas) p = 0.001 + (rng() % 400) / 1000.0;
        auto d = build_ok(checks, types, R, p_data, p_meas);
        const uint64_t pushes = rng() % (R + 3);
        const int density = 1 + rng() % 3;
        for (uint64_t r = 0; r < pushes; ++r) {
            Bytes round(n);
            for (auto& b : round) b = (rng() % 6) < static_cast<unsigned>(density) ? 1 : 0;
            ASSERT_TRUE(space_time_push_round(d, round).ok());
        }
        const uint64_t before = d.fallback_count.load();
        SpaceTimeDecodeInfo info;
        const Bytes c = space_time_decode(d, &info);
        const bool fb = d.last_decode_used_fallback.load();
        EXPECT_EQ(d.fallback_count.load(), before + (fb ? 1 : 0));
        if (pushes == 0) {
            // With no round at all nothing is decoded.
            EXPECT_EQ(c, Bytes(nq, 0));
            EXPECT_EQ(info.newest_round_flags, Bytes(n, 0));
        } else {
            expect_valid(d, checks, types, c, info);
            (fb ? fell_back : faithful) += 1;
        }
        EXPECT_EQ(space_time_decode(d), c);
    }
    // Both outcomes are exercised.
    EXPECT_GT(faithful, 0);
    EXPECT_GT(fell_back, 0);
}

}  // namespace
}  // namespace velmor
