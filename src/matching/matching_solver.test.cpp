/*
 * Checks the matching engine and the solver against exhaustive search on small random graphs, then
 * checks that runs with 64-bit duals and runs sent to 128 bits choose identical edges.
 * brute_max_weight enumerates matchings by taking the lowest undecided vertex and either leaving
 * it single or pairing it through each edge that touches it. brute_min_cover does the same but
 * must cover every real vertex, and it lets a virtual endpoint be reused. All generators use fixed
 * seeds, so a failing iteration can be reproduced. The last test changes the process-wide dual
 * bound and restores the default afterwards.
 */
#include "matching/matching_solver.h"

#include <algorithm>
#include <optional>
#include <random>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using i128 = __int128;

// Score of one enumerated matching; a pair adds 2 to covered, so covered counts vertices, not
// edges.
struct Best {
    size_t covered = 0;  // vertices covered (engine) or real vertices covered (solver)
    i128 weight = 0;
};

// Exhaustive maximum-weight matching, optionally among those of maximum
// cardinality.
Best brute_max_weight(uint64_t n, const std::vector<SolverEdge>& edges, bool max_card) {
    std::optional<Best> best;
    std::vector<char> used(n, 0);
    auto rec = [&](auto&& self, size_t from, Best cur) -> void {
        size_t i = from;
        while (i < n && used[i]) ++i;
        if (i == n) {
            // With max_card, more covered vertices win and weight only breaks ties; otherwise
            // weight alone decides. Only the score is kept, so which of several equal matchings
            // comes first does not matter.
            bool better = !best || (max_card ? (cur.covered > best->covered ||
                                               (cur.covered == best->covered && cur.weight > best->weight))
                                             : cur.weight > best->weight);
            if (better) best = cur;
            return;
        }
        used[i] = 1;
        // Leaving i single is always tried, so the empty matching is reached and best is set
        // before the dereference at the end, even when n is 0.
        self(self, i + 1, cur);
        for (const auto& e : edges) {
            // j becomes n when the edge does not touch i; an out-of-range endpoint also gives j >=
            // n, and a loop gives j == i, so both are skipped.
            uint64_t j = e.u == i ? e.v : e.v == i ? e.u : n;
            if (j >= n || j == i || used[j]) continue;
            used[j] = 1;
            self(self, i + 1, Best{cur.covered + 2, cur.weight + e.weight});
            used[j] = 0;
        }
        used[i] = 0;
    };
    rec(rec, 0, Best{});
    return *best;
}

TEST(SparseMaxWeightMatching, MatchesBruteForce) {
    std::mt19937_64 rng(2024);
    for (int iter = 0; iter < 3000; ++iter) {
        uint64_t n = 1 + rng() % 9;
        std::vector<SolverEdge> edges;
        size_t m = rng() % (2 * n + 2);
        for (size_t k = 0; k < m; ++k)
            edges.push_back(SolverEdge{rng() % (n + 1), rng() % n, static_cast<int64_t>(rng() % 30) - 5});
        bool max_card = iter % 2;
        auto matched = sparse_max_weight_matching(n, edges, max_card);
        ASSERT_EQ(matched.size(), n);
        Best got;
        for (uint64_t v = 0; v < n; ++v) {
            if (matched[v] < 0) continue;
            const auto& e = edges[matched[v]];
            ASSERT_TRUE(e.u == v || e.v == v);
            uint64_t w = e.u == v ? e.v : e.u;
            // Both ends must report the same edge index, or the result would not be a matching.
            ASSERT_EQ(matched[w], matched[v]);
            got.covered += 1;
            // Each pair is seen from both ends, so its weight is added only from the smaller
            // vertex.
            if (v < w) got.weight += e.weight;
        }
        Best want = brute_max_weight(n, edges, max_card);
        // Without max_card, optimal matchings of equal weight may differ in size, so only weight
        // is compared.
        if (max_card) {
            ASSERT_EQ(got.covered, want.covered) << iter;
        }
        ASSERT_TRUE(got.weight == want.weight) << iter;
    }
}

// Reference for the solver: every real vertex matched to a real neighbour or
// sent to a virtual vertex; least total weight, or nullopt if impossible.
std::optional<i128> brute_min_cover(uint64_t n, const std::vector<SolverEdge>& edges,
                                    const std::vector<uint64_t>& virtuals) {
    std::vector<char> is_virtual(n, 0), used(n, 0);
    for (auto v : virtuals) is_virtual[v] = 1;
    std::optional<i128> best;
    auto rec = [&](auto&& self, i128 cur) -> void {
        // There is no branch that leaves a real vertex single, so best stays nullopt when some
        // real vertex cannot be covered.
        size_t i = 0;
        while (i < n && (used[i] || is_virtual[i])) ++i;
        if (i == n) {
            if (!best || cur < *best) best = cur;
            return;
        }
        used[i] = 1;
        for (const auto& e : edges) {
            if (e.u >= n || e.v >= n || e.u == e.v) continue;
            uint64_t j = e.u == i ? e.v : e.v == i ? e.u : n;
            if (j >= n) continue;
            // A virtual partner is never marked used, so any number of real vertices may pair with
            // it.
            if (is_virtual[j]) {
                self(self, cur + e.weight);
            } else if (!used[j]) {
                used[j] = 1;
                self(self, cur + e.weight);
                used[j] = 0;
            }
        }
        used[i] = 0;
    };
    rec(rec, 0);
    return best;
}

TEST(MatchingSolver, MinimumWeightCoverWithVirtualVertices) {
    std::mt19937_64 rng(77);
    int solvable = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        uint64_t n = 1 + rng() % 9;
        std::vector<uint64_t> virtuals;
        int n_virtual = iter % 3;  // none, one or two
        // Draws may repeat a vertex; a duplicate only sets the same flag again.
        for (int t = 0; t < n_virtual; ++t) virtuals.push_back(rng() % n);
        std::vector<SolverEdge> edges;
        size_t m = rng() % (3 * n + 2);
        for (size_t k = 0; k < m; ++k)
            edges.push_back(SolverEdge{rng() % n, rng() % n, static_cast<int64_t>(rng() % 50)});
        auto chosen = new_matching_solver()->solve(n, edges, virtuals);
        ASSERT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
        std::vector<char> is_virtual(n, 0);
        for (auto v : virtuals) is_virtual[v] = 1;
        std::vector<int> cover(n, 0);
        i128 weight = 0;
        for (uint64_t k : chosen) {
            ASSERT_LT(k, edges.size());
            const auto& e = edges[k];
            ASSERT_NE(e.u, e.v);
            ASSERT_FALSE(is_virtual[e.u] && is_virtual[e.v]);
            ++cover[e.u];
            ++cover[e.v];
            weight += e.weight;
        }
        bool perfect = true;
        for (uint64_t v = 0; v < n; ++v) {
            if (is_virtual[v]) continue;
            // Even when no perfect cover exists, the fallback must not cover a real vertex twice.
            ASSERT_LE(cover[v], 1) << iter;
            perfect &= cover[v] == 1;
        }
        auto want = brute_min_cover(n, edges, virtuals);
        // The result must be perfect exactly when exhaustive search finds a cover, so the fallback
        // is never mistaken for a cover.
        ASSERT_EQ(perfect, want.has_value()) << iter;
        if (want) {
            ++solvable;
            ASSERT_TRUE(weight == *want) << iter;
        }
    }
    // Guards that the random sizes still produce enough solvable cases to test weights.
    EXPECT_GT(solvable, 300);
}

TEST(MatchingSolver, IgnoredEdgesAndExtremeWeights) {
    auto solver = new_matching_solver();
    EXPECT_TRUE(solver->solve(0, {}, {}).empty());
    // Loops, out-of-range ends and virtual-virtual edges never appear.
    std::vector<SolverEdge> edges{{0, 0, 1}, {0, 9, 1}, {2, 3, 1}, {0, 1, 5}, {1, 2, 7}};
    std::vector<uint64_t> virtuals{2, 3};
    // Edges 0 (loop), 1 (end 9 >= 4) and 2 (both virtual) are dropped; vertices 0 and 1 must both
    // be covered, and edge 3 is the only edge at 0, so it is chosen alone.
    EXPECT_EQ(solver->solve(4, edges, virtuals), (std::vector<uint64_t>{3}));
    // Weights at the 64-bit limits are clamped, not overflowed.
    std::vector<SolverEdge> extreme{{0, 1, INT64_MAX}, {1, 2, INT64_MIN}, {2, 3, INT64_MAX}, {0, 3, INT64_MAX},
                                    {0, 2, 0}};
    auto chosen = solver->solve(4, extreme, {});
    ASSERT_EQ(chosen.size(), 2u);
    // After clamping, {0-1, 2-3} weighs 2^58 + 2^58 = 2^59, while {1-2, 0-3} weighs -2^58 + 2^58 =
    // 0. Edge 4 (0-2) would leave 1 and 3, which share no edge.
    EXPECT_EQ(chosen, (std::vector<uint64_t>{1, 3}));  // {1-2 at the minimum, 0-3} beats {0-1, 2-3}
}

// The 64-bit engine must choose exactly what the 128-bit one chooses, ties
// included: random graphs whose weights come from a few values (many equal
// matchings), from a wide range, and from the clamping limits, with and
// without a virtual vertex.  A bound of 0 sends every run to 128 bits; a
// small bound sends the larger-weight runs there partway.
TEST(MatchingSolver, SameChoicesInBothDualWidths) {
    struct Family {
        const char* name;
        int64_t lo, hi;   // weight range
        int64_t scale;    // weights are multiples of it
    };
    // Every beyond-the-clamp weight exceeds kMaxSolverWeight, so all of them clamp to one value
    // and every matching ties.
    const Family families[] = {
        {"few values (ties)", 1, 4, 2 * 65536},
        {"wide range", -1000, 1000000, 2},
        {"near the clamp", (int64_t{1} << 58) - 8, int64_t{1} << 58, 1},
        {"beyond the clamp", INT64_MAX / 4, INT64_MAX / 2, 1},
    };
    std::mt19937_64 rng(4242);
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        for (int iter = 0; iter < 200; ++iter) {
            const uint64_t n = 2 + rng() % (iter % 4 == 0 ? 150 : 40);
            const size_t m = n * (1 + rng() % 8);
            std::vector<SolverEdge> edges;
            for (size_t k = 0; k < m; ++k) {
                int64_t w = f.lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(f.hi - f.lo + 1));
                edges.push_back(SolverEdge{rng() % n, rng() % n, w * f.scale});
            }
            const bool max_card = iter % 2;
            std::vector<uint64_t> virtuals;
            if (iter % 3) virtuals.push_back(rng() % n);
            std::vector<std::vector<int64_t>> engine;
            std::vector<std::vector<uint64_t>> solver;
            // The first run uses the default bound; 2^22 moves larger-weight runs to 128 bits
            // partway, and 0 sends every run there. Later runs are compared with the first.
            for (int64_t limit : {kNarrowDualLimitDefault, int64_t{1} << 22, int64_t{0}}) {
                set_narrow_dual_limit_for_tests(limit);
                engine.push_back(sparse_max_weight_matching(n, edges, max_card));
                solver.push_back(new_matching_solver()->solve(n, edges, virtuals));
            }
            // The default is restored before any assertion can end the test, so a failure does not
            // leave a small bound for later tests.
            set_narrow_dual_limit_for_tests(kNarrowDualLimitDefault);
            for (size_t i = 1; i < engine.size(); ++i) {
                ASSERT_EQ(engine[i], engine[0]) << iter;
                ASSERT_EQ(solver[i], solver[0]) << iter;
            }
        }
    }
}

}  // namespace
}  // namespace velmor
