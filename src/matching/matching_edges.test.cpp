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

// The sort by vertex count gives the comparison sort's list on random
// candidate graphs (repeated pairs with equal and different costs), and falls
// back to it when a vertex is out of range.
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

// Families of lists around every switch of the sort by vertex count (short
// lists, the pair table and its word edges, buckets, out-of-range ends), each
// compared with the comparison sort, repeatedly on one thread so that what a
// call leaves in its scratch cannot leak into the next.
TEST(MatchingEdges, SortByVertexCountMatchesTheComparisonSortOnEveryFamily) {
    std::mt19937_64 rng(77);
    struct Family {
        const char* name;
        uint64_t vertices;
        size_t edges;
        int64_t costs;     // this many consecutive costs around 0
        bool ordered;      // u <= v, as the decoders hand them over
        bool v_beyond;     // a few v at or past the vertex count
    };
    const Family families[] = {
        {"short list", 9, 20, 3, true, false},
        {"pair table, one word", 39, 480, 4, true, false},
        {"pair table, all costs equal", 41, 600, 1, true, false},
        {"pair table, 64 vertices", 64, 900, 6, true, false},
        {"pair table, 65 vertices", 65, 900, 6, true, false},
        {"pair table, last size", 128, 2000, 9, true, false},
        {"pair table, unordered ends and loops", 70, 700, 5, false, false},
        {"pair table, v beyond the vertices", 50, 500, 5, true, true},
        {"buckets, first size", 129, 2000, 9, true, false},
        {"buckets, unordered ends", 300, 1800, 5, false, false},
        {"buckets, v beyond the vertices", 200, 1000, 5, true, true},
        {"wide costs", 60, 700, int64_t{1} << 62, true, false},
    };
    for (const Family& f : families) {
        SCOPED_TRACE(f.name);
        for (int rep = 0; rep < 8; ++rep) {
            std::vector<MwpmEdge> edges;
            // Few distinct pairs on some repetitions, so that most edges repeat one.
            const uint64_t span = rep % 2 ? f.vertices : std::max<uint64_t>(2, f.vertices / 8);
            for (size_t i = 0; i < f.edges; ++i) {
                uint64_t a = rng() % span, b = rng() % span;
                if (f.ordered && a > b) std::swap(a, b);
                if (f.v_beyond && rng() % 50 == 0) b = f.vertices + rng() % 3;
                int64_t c = static_cast<int64_t>(rng() % static_cast<uint64_t>(f.costs)) - f.costs / 2;
                edges.push_back({a, b, c});
            }
            auto want = edges;
            sort_and_dedupe_edges(want);
            sort_and_dedupe_edges(edges, f.vertices);
            ASSERT_EQ(triples(edges), triples(want)) << rep;
        }
    }
}

}  // namespace
}  // namespace velmor
