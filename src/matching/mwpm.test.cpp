/*
 * Checks min_weight_perfect_matching and max_weight_matching by deriving, independently, the
 * weights each form should maximise and comparing the solver's total with an exhaustive Oracle on
 * graphs of at most 10 vertices. random_graph supplies most inputs, including repeated pairs and
 * self-pairs. uses_full_form decides which weight derivation applies and whether the Oracle must
 * insist on a near-perfect matching. Further tests cover hand-picked cases, extreme costs,
 * workspace reuse on another thread, and larger dense graphs bounded by a greedy matching.
 */
#include "matching/mwpm.h"

#include <algorithm>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Short alias so expected mate arrays in the cases table stay readable.
constexpr uint64_t U = kUnmatched;
using i128 = __int128;
using Weights = std::vector<std::vector<std::optional<i128>>>;

// Exhaustive search over all matchings: the largest total weight, optionally
// among matchings that leave at most n mod 2 vertices unmatched.
class Oracle {
public:
    Oracle(const Weights& w, bool near_perfect) : w_(w), near_perfect_(near_perfect) {}
    std::optional<i128> best() {
        best_.reset();
        rec(0, 0, 0);
        return best_;
    }

private:
    const Weights& w_;
    bool near_perfect_;
    std::optional<i128> best_;

    // Each call takes the lowest unused vertex i. It either leaves i unmatched or pairs it with
    // each later unused j that has a weight, so every matching is visited once. used is a 32-bit
    // mask, so n must stay below 32. With near_perfect, leaving a vertex out is allowed only while
    // unmatched < n % 2: never for even n, once for odd n (for n = 3, the second skip is refused).
    void rec(uint32_t used, i128 sum, size_t unmatched) {
        size_t n = w_.size(), i = 0;
        while (i < n && (used >> i & 1)) ++i;
        // Every vertex is decided, so sum is the weight of one complete matching.
        if (i == n) {
            if (!best_ || sum > *best_) best_ = sum;
            return;
        }
        if (!near_perfect_ || unmatched < n % 2) rec(used | 1u << i, sum, unmatched + 1);
        for (size_t j = i + 1; j < n; ++j)
            if (!(used >> j & 1) && w_[i][j]) rec(used | 1u << i | 1u << j, sum + *w_[i][j], unmatched);
    }
};

// Checks that mate is a symmetric matching using only pairs with a weight and
// returns its total weight.
i128 matching_weight(const std::vector<uint64_t>& mate, const Weights& w) {
    i128 total = 0;
    for (size_t i = 0; i < mate.size(); ++i) {
        if (mate[i] == U) continue;
        EXPECT_LT(mate[i], mate.size());
        // Stops before mate[mate[i]] would index out of range; the EXPECT above has already
        // recorded the failure.
        if (mate[i] >= mate.size()) return 0;
        EXPECT_EQ(mate[mate[i]], i);
        EXPECT_NE(mate[i], i);
        EXPECT_TRUE(w[i][mate[i]].has_value()) << i << "-" << mate[i];
        // Adds each pair once, from its lower endpoint.
        if (mate[i] > i && w[i][mate[i]]) total += *w[i][mate[i]];
    }
    return total;
}

size_t unmatched_count(const std::vector<uint64_t>& mate) {
    return static_cast<size_t>(std::count(mate.begin(), mate.end(), U));
}

int64_t clamp(int64_t c) { return std::clamp(c, -kMaxMatchingCost, kMaxMatchingCost); }

// The weights each form maximises, derived independently from the documented
// transformation: the completed negated cost matrix, or (largest + 1 - cost).
Weights full_form_weights(uint64_t n, const std::vector<MwpmEdge>& edges) {
    int64_t largest = 0;
    for (auto& e : edges) largest = std::max(largest, clamp(e.cost));
    // The full form maximises negated costs, so every pair starts at the missing-pair price
    // -(largest + 1) and listed costs overwrite it, a later duplicate overwriting an earlier one.
    // The diagonal keeps the missing price, but the Oracle only reads j > i.
    Weights w(n, std::vector<std::optional<i128>>(n, -i128(largest + 1)));
    for (auto& e : edges)
        if (e.u < n && e.v < n && e.u != e.v) w[e.u][e.v] = w[e.v][e.u] = -i128(clamp(e.cost));
    return w;
}

Weights sparse_form_weights(uint64_t n, const std::vector<MwpmEdge>& edges) {
    int64_t largest = 0;
    for (auto& e : edges) largest = std::max(largest, clamp(e.cost));
    // Only listed pairs get a weight, and every such weight is at least 1: with largest 10, cost 0
    // gives 11 and cost 10 gives 1.
    Weights w(n, std::vector<std::optional<i128>>(n));
    for (auto& e : edges)
        if (e.u < n && e.v < n && e.u != e.v) w[e.u][e.v] = w[e.v][e.u] = i128(largest + 1) - clamp(e.cost);
    return w;
}

bool uses_full_form(uint64_t n, size_t n_edges) {
    // Mirrors the solver's 80% rule, counting self-pairs and out-of-range edges in n_edges. For n
    // = 5 there are 10 pairs: 8 edges give 40 >= 40 (full form), 7 give 35 < 40 (sparse form). For
    // n = 0 or 1 pairs is 0, and the sparse form is chosen.
    uint64_t pairs = n * (n - 1) / 2;
    return pairs > 0 && 5 * n_edges >= 4 * pairs;
}

std::vector<MwpmEdge> random_graph(std::mt19937_64& rng, uint64_t n, double density, int64_t max_cost) {
    std::vector<MwpmEdge> edges;
    std::uniform_real_distribution<double> coin(0, 1);
    std::uniform_int_distribution<int64_t> cost(0, max_cost);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j)
            if (coin(rng) < density) edges.push_back(coin(rng) < 0.5 ? MwpmEdge{i, j, cost(rng)} : MwpmEdge{j, i, cost(rng)});
    // Occasional repeats and self-pairs exercise the "last cost wins" and
    // "self-pairs never match" rules in both forms.
    if (n > 0 && coin(rng) < 0.3) edges.push_back(MwpmEdge{rng() % n, rng() % n, cost(rng)});
    if (!edges.empty() && coin(rng) < 0.3) {
        auto e = edges[rng() % edges.size()];
        e.cost = cost(rng);
        edges.push_back(e);
    }
    std::shuffle(edges.begin(), edges.end(), rng);
    return edges;
}

TEST(MinWeightPerfectMatching, OptimalAgainstBruteForceOnRandomGraphs) {
    std::mt19937_64 rng(12345);
    // 0.78 and 0.82 straddle the 80% threshold, so both forms occur near the boundary.
    const double densities[] = {0.0, 0.15, 0.35, 0.6, 0.78, 0.82, 0.95, 1.0};
    const int64_t max_costs[] = {0, 2, 7, 1000, int64_t{1} << 40};
    int full = 0, sparse = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        uint64_t n = rng() % 11;
        auto edges = random_graph(rng, n, densities[rng() % 8], max_costs[rng() % 5]);
        auto mate = min_weight_perfect_matching(n, edges);
        ASSERT_EQ(mate.size(), n);
        if (n == 0) continue;
        bool is_full = uses_full_form(n, edges.size());
        Weights w = is_full ? full_form_weights(n, edges) : sparse_form_weights(n, edges);
        i128 got = matching_weight(mate, w);
        // Only the full form is required to be perfect, leaving one vertex over for odd n; the
        // sparse form is compared over all matchings.
        auto best = Oracle(w, is_full).best();
        ASSERT_TRUE(best.has_value());
        ASSERT_EQ(got, *best) << "iteration " << iter << " n " << n << " full " << is_full;
        if (is_full) {
            ++full;
            EXPECT_EQ(unmatched_count(mate), n % 2);
        } else {
            ++sparse;
        }
        // Same input, same answer: the scan order alone breaks ties.
        ASSERT_EQ(min_weight_perfect_matching(n, edges), mate);
    }
    // Guards against a seed that would exercise only one of the two forms.
    EXPECT_GT(full, 500);
    EXPECT_GT(sparse, 500);
}

TEST(MaxWeightMatching, MaximumOverAllMatchings) {
    std::mt19937_64 rng(777);
    for (int iter = 0; iter < 2000; ++iter) {
        uint64_t n = 1 + rng() % 10;
        std::vector<WeightedEdge> edges;
        size_t m = rng() % (n * n + 1);
        Weights w(n, std::vector<std::optional<i128>>(n));
        for (size_t k = 0; k < m; ++k) {
            // 1-based ends, sometimes out of range; weights sometimes <= 0.
            WeightedEdge e{rng() % (n + 2), rng() % (n + 2), static_cast<int64_t>(rng() % 40) - 8};
            edges.push_back(e);
        }
        for (auto& e : edges) {
            bool valid = e.u >= 1 && e.v >= 1 && e.u <= n && e.v <= n && e.u != e.v && e.weight > 0;
            if (valid) w[e.u - 1][e.v - 1] = w[e.v - 1][e.u - 1] = e.weight;
        }
        auto mate = max_weight_matching(n, edges);
        ASSERT_EQ(mate.size(), n);
        i128 got = matching_weight(mate, w);
        // near_perfect is false because max_weight_matching maximises over all matchings, not only
        // the largest.
        ASSERT_EQ(got, *Oracle(w, false).best()) << "iteration " << iter;
    }
}

TEST(MinWeightPerfectMatching, EdgeCases) {
    struct Case {
        const char* name;
        uint64_t n;
        std::vector<MwpmEdge> edges;
        std::vector<uint64_t> mate;
    } cases[] = {
        {"empty", 0, {}, {}},
        {"single vertex", 1, {}, {U}},
        {"single vertex with self-pair", 1, {{0, 0, 3}}, {U}},
        {"no edges", 3, {}, {U, U, U}},
        {"one pair of cost 0 uses the full form", 2, {{0, 1, 0}}, {1, 0}},
        {"four vertices, all pairs", 4,
         {{0, 1, 5}, {0, 2, 1}, {0, 3, 5}, {1, 2, 5}, {1, 3, 1}, {2, 3, 5}}, {2, 3, 0, 1}},
        {"three vertices, all pairs: cheapest pair", 3, {{0, 1, 4}, {0, 2, 9}, {1, 2, 2}}, {U, 2, 1}},
        {"path 10, 0, 10 (sparse): middle pair only", 4, {{0, 1, 10}, {1, 2, 0}, {2, 3, 10}}, {U, 2, 1, U}},
        {"7 of 10 pairs: sparse form", 5,
         {{1, 2, 0}, {0, 1, 10}, {0, 2, 10}, {1, 3, 10}, {2, 3, 10}, {1, 4, 10}, {2, 4, 10}},
         {U, 2, 1, U, U}},
        {"8 of 10 pairs (80%): full form", 5,
         {{1, 2, 0}, {0, 1, 10}, {0, 2, 10}, {1, 3, 10}, {2, 3, 10}, {1, 4, 10}, {2, 4, 10}, {0, 3, 10}},
         {3, 2, 1, 0, U}},
        {"repeated pair, full form: later cost counts", 4,
         {{0, 1, 1}, {2, 3, 1}, {0, 2, 5}, {1, 3, 5}, {0, 3, 9}, {1, 2, 9}, {1, 0, 100}}, {2, 3, 0, 1}},
        {"repeated pair, sparse form: later cost counts", 4,
         {{0, 1, 10}, {1, 2, 0}, {2, 3, 10}, {2, 1, 50}}, {1, 0, 3, 2}},
        {"self-pairs count towards 80%", 4,
         {{0, 1, 10}, {1, 2, 0}, {2, 3, 10}, {0, 0, 0}, {3, 3, 0}}, {3, 2, 1, 0}},
        {"edge beyond n skipped (sparse)", 3, {{0, 5, 0}, {1, 2, 4}}, {U, 2, 1}},
        {"edge beyond n skipped (full)", 2, {{0, 1, 4}, {0, 7, 0}}, {1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(min_weight_perfect_matching(c.n, c.edges), c.mate) << c.name;
}

TEST(MinWeightPerfectMatching, ExtremeCostsStayExactAndDefined) {
    // Costs up to 2^55 are exact; anything larger is clamped without overflow.
    std::mt19937_64 rng(99);
    for (int iter = 0; iter < 400; ++iter) {
        uint64_t n = 2 + rng() % 9;
        auto edges = random_graph(rng, n, iter % 2 ? 0.9 : 0.4, int64_t{1} << 55);
        auto mate = min_weight_perfect_matching(n, edges);
        bool is_full = uses_full_form(n, edges.size());
        Weights w = is_full ? full_form_weights(n, edges) : sparse_form_weights(n, edges);
        ASSERT_EQ(matching_weight(mate, w), *Oracle(w, is_full).best()) << iter;
    }
    // Apart from -1 and 0, these lie outside [-kMaxMatchingCost, kMaxMatchingCost]. The reference
    // weights clamp them the same way as the solver, so the totals must still agree.
    const int64_t extremes[] = {INT64_MAX, INT64_MIN, INT64_MAX - 1, -1, 0, int64_t{1} << 62};
    for (int iter = 0; iter < 200; ++iter) {
        uint64_t n = 1 + rng() % 8;
        auto edges = random_graph(rng, n, iter % 2 ? 0.9 : 0.5, 10);
        for (auto& e : edges) e.cost = extremes[rng() % 6];
        auto mate = min_weight_perfect_matching(n, edges);
        bool is_full = uses_full_form(n, edges.size());
        Weights w = is_full ? full_form_weights(n, edges) : sparse_form_weights(n, edges);
        ASSERT_EQ(matching_weight(mate, w), *Oracle(w, is_full).best()) << iter;
    }
}

TEST(MinWeightPerfectMatching, SameResultOnEveryThreadAndAfterLargerCalls) {
    std::mt19937_64 rng(5);
    std::vector<std::pair<uint64_t, std::vector<MwpmEdge>>> inputs;
    for (int i = 0; i < 60; ++i) {
        uint64_t n = 1 + rng() % 30;
        inputs.emplace_back(n, random_graph(rng, n, i % 3 == 0 ? 0.9 : 0.3, i % 2 ? 3 : 1000));
    }
    std::vector<std::vector<uint64_t>> here;
    for (auto& [n, e] : inputs) here.push_back(min_weight_perfect_matching(n, e));
    // Another thread with a workspace grown by a larger problem first.
    std::vector<std::vector<uint64_t>> there;
    // The main thread only touches rng again after join, so sharing it is not concurrent. Solving
    // n = 60 first grows this thread's workspace beyond every later input. Results must not depend
    // on leftover storage or on the order of calls, hence the reverse order, undone at 906.
    std::thread t([&] {
        auto big = random_graph(rng, 60, 0.5, 50);
        (void)min_weight_perfect_matching(60, big);
        for (auto it = inputs.rbegin(); it != inputs.rend(); ++it)
            there.push_back(min_weight_perfect_matching(it->first, it->second));
    });
    t.join();
    std::reverse(there.begin(), there.end());
    EXPECT_EQ(here, there);
}

TEST(MinWeightPerfectMatching, LargerGraphsArePerfectAndNoWorseThanGreedy) {
    // Beyond brute force: a dense random graph must come out perfect, and
    // never costlier than a greedy perfect matching.
    std::mt19937_64 rng(31);
    for (int iter = 0; iter < 20; ++iter) {
        // Even n from 20 to 58 at density 1.0 always takes the full form, so the result must be
        // perfect.
        uint64_t n = 20 + 2 * (rng() % 20);
        auto edges = random_graph(rng, n, 1.0, 1000);
        auto mate = min_weight_perfect_matching(n, edges);
        ASSERT_EQ(unmatched_count(mate), 0u);
        Weights w = full_form_weights(n, edges);
        // Full-form weights are negated costs, so negating the total gives the matching's cost.
        i128 got = -matching_weight(mate, w);
        std::vector<bool> used(n);
        i128 greedy = 0;
        for (uint64_t i = 0; i < n; ++i) {
            if (used[i]) continue;
            // Greedy pairs each unused i with the later unused j of largest weight, that is,
            // lowest cost. Because n is even and all earlier vertices are already used, at least
            // one such j always exists, so the sentinel n is always replaced.
            uint64_t best = n;
            for (uint64_t j = i + 1; j < n; ++j)
                if (!used[j] && (best == n || *w[i][j] > *w[i][best])) best = j;
            used[i] = used[best] = true;
            greedy += -*w[i][best];
        }
        EXPECT_LE(got, greedy);
    }
}

}  // namespace
}  // namespace velmor
