// The tuned general solver against its reference copy: ties are where a
// changed scan order or comparison would show, so most families below are
// full of equal weights, and every result must be the same edge for edge.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "matching/matching_solver.h"
#include "matching/matching_solver_reference.h"

namespace velmor {
namespace {

struct Problem {
    uint64_t n = 0;
    std::vector<SolverEdge> edges;
    std::vector<uint64_t> virtuals;
};

// Defects on a line or a grid, joined to their nearest few at Manhattan
// distances (many equal), with a boundary vertex for odd counts: the shape the
// blossom decoder hands over.
Problem defect_graph(std::mt19937_64& rng, uint64_t defects, bool grid, uint64_t nearest, int64_t scale) {
    std::vector<std::pair<int64_t, int64_t>> at(defects);
    for (auto& p : at) p = {int64_t(rng() % 12), grid ? int64_t(rng() % 12) : 0};
    Problem p;
    const bool boundary = defects % 2 == 1;
    p.n = defects + (boundary ? 1 : 0);
    for (uint64_t i = 0; i < defects; ++i) {
        std::vector<std::pair<int64_t, uint64_t>> by_distance;
        for (uint64_t j = 0; j < defects; ++j)
            if (j != i)
                by_distance.push_back({std::abs(at[i].first - at[j].first) + std::abs(at[i].second - at[j].second), j});
        std::stable_sort(by_distance.begin(), by_distance.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t t = 0; t < std::min<size_t>(nearest, by_distance.size()); ++t) {
            const uint64_t j = by_distance[t].second;
            p.edges.push_back({std::min(i, j), std::max(i, j), 2 * scale * by_distance[t].first});
        }
        if (boundary) p.edges.push_back({i, defects, 2 * scale * (1 + std::min(at[i].first, 11 - at[i].first))});
    }
    std::sort(p.edges.begin(), p.edges.end(),
              [](const SolverEdge& a, const SolverEdge& b) { return std::tie(a.u, a.v) < std::tie(b.u, b.v); });
    p.edges.erase(std::unique(p.edges.begin(), p.edges.end(),
                              [](const SolverEdge& a, const SolverEdge& b) { return a.u == b.u && a.v == b.v; }),
                  p.edges.end());
    if (boundary) p.virtuals.push_back(defects);
    return p;
}

// Arbitrary edge lists: repeated pairs, loops, ends out of range, several or
// no virtual vertices, weights from a small set (ties) or a wide range.
Problem random_graph(std::mt19937_64& rng, uint64_t n, uint64_t m, int64_t lo, int64_t hi, uint64_t n_virtual) {
    Problem p;
    p.n = n;
    for (uint64_t k = 0; k < m; ++k) {
        const int64_t w = lo + int64_t(rng() % uint64_t(hi - lo + 1));
        p.edges.push_back({rng() % (n + 1), rng() % n, w});
    }
    for (uint64_t k = 0; k < n_virtual; ++k) p.virtuals.push_back(rng() % (n + 1));
    return p;
}

void expect_same(const Problem& p, const std::string& what) {
    ASSERT_EQ(new_matching_solver()->solve(p.n, p.edges, p.virtuals),
              matching_solver_reference::solve(p.n, p.edges, p.virtuals))
        << what;
    for (bool max_card : {false, true}) {
        ASSERT_EQ(sparse_max_weight_matching(p.n, p.edges, max_card),
                  matching_solver_reference::sparse_max_weight_matching(p.n, p.edges, max_card))
            << what << " max_cardinality " << max_card;
    }
}

TEST(MatchingSolverIdentity, SameEdgesAsTheReference) {
    constexpr int64_t kCap = kMaxSolverWeight;
    struct Family {
        const char* name;
        int cases;
        std::function<Problem(std::mt19937_64&)> make;
    };
    const std::vector<Family> families = {
        {"line, unit distances", 150,
         [](auto& rng) { return defect_graph(rng, 41 + rng() % 40, false, 6, 1); }},
        {"grid, unit distances", 150,
         [](auto& rng) { return defect_graph(rng, 41 + rng() % 60, true, 8, 1); }},
        {"grid, decoder scale", 60,
         [](auto& rng) { return defect_graph(rng, 1 + rng() % 140, true, 10, 65536); }},
        {"weights 0 to 3", 400, [](auto& rng) { return random_graph(rng, 1 + rng() % 30, rng() % 120, 0, 3, rng() % 2); }},
        {"weights -4 to 4, several virtual", 200,
         [](auto& rng) { return random_graph(rng, 1 + rng() % 25, rng() % 90, -4, 4, rng() % 4); }},
        {"wide weights", 200,
         [](auto& rng) { return random_graph(rng, 2 + rng() % 40, rng() % 200, 0, 1 << 20, rng() % 2); }},
        {"weights at and past the cap", 100,
         [=](auto& rng) { return random_graph(rng, 2 + rng() % 20, rng() % 60, kCap - 3, kCap + 3, rng() % 2); }},
        {"negative weights past the cap", 100,
         [=](auto& rng) { return random_graph(rng, 2 + rng() % 20, rng() % 60, -kCap - 3, -kCap + 3, rng() % 2); }},
    };
    std::mt19937_64 rng(20261214);
    for (const auto& f : families)
        for (int c = 0; c < f.cases; ++c) ASSERT_NO_FATAL_FAILURE(expect_same(f.make(rng), std::string(f.name) + " #" + std::to_string(c)));
}

// The thread keeps its solver's arrays between calls: a large problem, then
// small ones, then one with more edges than a thread keeps, then small again.
TEST(MatchingSolverIdentity, WarmArraysCarryNothingOver) {
    std::mt19937_64 rng(7);
    std::vector<Problem> order = {defect_graph(rng, 151, true, 12, 1), random_graph(rng, 3, 4, 0, 1, 1),
                                  defect_graph(rng, 9, false, 4, 1),
                                  // 20 vertices named by 70,000 repeated pairs.
                                  random_graph(rng, 20, 70000, 0, 2, 1), random_graph(rng, 5, 9, 0, 1, 0),
                                  defect_graph(rng, 45, true, 6, 1)};
    for (size_t i = 0; i < order.size(); ++i) ASSERT_NO_FATAL_FAILURE(expect_same(order[i], "problem " + std::to_string(i)));
}

// 128-bit duals, forced by a small bound, decide as 64-bit ones do.
TEST(MatchingSolverIdentity, WideDualsDecideTheSame) {
    std::mt19937_64 rng(11);
    set_narrow_dual_limit_for_tests(8);
    for (int c = 0; c < 60; ++c) expect_same(defect_graph(rng, 41 + rng() % 30, true, 6, 1), "wide #" + std::to_string(c));
    set_narrow_dual_limit_for_tests(kNarrowDualLimitDefault);
}

}  // namespace
}  // namespace velmor
