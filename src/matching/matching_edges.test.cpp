#include "matching/matching_edges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

namespace velmor {
namespace {

using Triple = std::tuple<uint64_t, uint64_t, int64_t>;

std::vector<Triple> triples(const std::vector<MwpmEdge>& edges) {
    std::vector<Triple> out;
    for (const MwpmEdge& e : edges) out.emplace_back(e.u, e.v, e.cost);
    return out;
}

TEST(MatchingEdges, SortedByPairWithTheCheapestCostOfEach) {
    std::vector<MwpmEdge> edges = {{1, 2, 7}, {0, 3, 5}, {1, 2, 4}, {0, 1, 9}, {0, 3, 5}, {1, 2, -1}, {0, 1, 9}};
    sort_and_dedupe_edges(edges);
    EXPECT_EQ(triples(edges), (std::vector<Triple>{{0, 1, 9}, {0, 3, 5}, {1, 2, -1}}));
    std::vector<MwpmEdge> none;
    sort_and_dedupe_edges(none);
    EXPECT_TRUE(none.empty());
}

// The bucketed sort gives the comparison sort's list on random candidate
// graphs (repeated pairs with equal and different costs), and falls back to it
// when a vertex is out of range.
TEST(MatchingEdges, BucketedSortGivesTheSameList) {
    std::mt19937_64 rng(5);
    for (uint64_t vertices : {1, 2, 13, 41, 300}) {
        for (int rep = 0; rep < 20; ++rep) {
            std::vector<MwpmEdge> edges;
            size_t count = rng() % (6 * vertices + 1);
            for (size_t i = 0; i < count; ++i) {
                uint64_t a = rng() % vertices, b = rng() % vertices;
                edges.push_back({std::min(a, b), std::max(a, b), static_cast<int64_t>(rng() % 5) - 1});
            }
            auto want = edges;
            sort_and_dedupe_edges(want);
            auto got = edges;
            sort_and_dedupe_edges(got, vertices);
            EXPECT_EQ(triples(got), triples(want)) << vertices;
            auto out_of_range = edges;
            out_of_range.push_back({vertices, vertices + 1, 3});
            auto want2 = out_of_range;
            sort_and_dedupe_edges(want2);
            sort_and_dedupe_edges(out_of_range, vertices);
            EXPECT_EQ(triples(out_of_range), triples(want2));
        }
    }
}

}  // namespace
}  // namespace velmor
