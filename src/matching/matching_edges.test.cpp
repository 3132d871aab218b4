#include "matching/matching_edges.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmor
