#include "matching/radix_search.h"

#include <queue>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/test_codes.h"

namespace velmor {
namespace {

SparseBlossomDecoder build(CheckLists checks, std::optional<std::vector<double>> weights = std::nullopt) {
    auto r = build_sparse_blossom_decoder(std::move(checks), std::nullopt, std::move(weights));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

std::vector<NearestPair> nearest(const SparseBlossomDecoder& d, std::vector<uint64_t> defects, uint64_t k) {
    auto r = k_nearest_via_radix(d, defects, k);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : std::vector<NearestPair>{};
}

RadixEntry entry(uint32_t priority, uint64_t check) { return {priority, check, 0, 0, priority}; }

TEST(RadixBucketQueue, BucketsAreFixedAtPush) {
    RadixBucketQueue q;
    EXPECT_FALSE(q.pop().has_value());
    EXPECT_EQ(q.bucket_of(0), 0u);
    EXPECT_EQ(q.bucket_of(1), 1u);
    EXPECT_EQ(q.bucket_of(5), 3u);
    EXPECT_EQ(q.bucket_of(UINT32_MAX), 32u);
    q.push(entry(1, 10));   // bucket 1
    q.push(entry(8, 11));   // bucket 4
    EXPECT_EQ(q.pop(), entry(1, 10));
    EXPECT_EQ(q.last_popped(), 1u);
    EXPECT_EQ(q.bucket_of(7), 3u);
    q.push(entry(7, 12));   // bucket 3, below the waiting 8
    q.push(entry(1, 13));   // at or below last_popped: bucket 0
    EXPECT_EQ(q.pop(), entry(1, 13));
    EXPECT_EQ(q.pop(), entry(7, 12));
    q.push(entry(11, 14));  // 11 - 7 = 4: bucket 3, still before the 8 in bucket 4
    EXPECT_EQ(q.pop(), entry(11, 14));
    EXPECT_EQ(q.last_popped(), 11u);
    EXPECT_EQ(q.pop(), entry(8, 11));  // a smaller priority after a larger one
    EXPECT_EQ(q.last_popped(), 8u);
    EXPECT_TRUE(q.empty());
    // Within a bucket the smallest priority leaves first, the earliest on ties.
    q.push(entry(13, 1));
    q.push(entry(12, 2));
    q.push(entry(12, 3));
    q.push(entry(14, 4));
    EXPECT_EQ(q.pop(), entry(12, 2));
    EXPECT_EQ(q.pop(), entry(12, 3));
    EXPECT_EQ(q.pop(), entry(13, 1));
    EXPECT_EQ(q.pop(), entry(14, 4));
}

TEST(RadixSearch, Examples) {
    const CheckLists line = {{0, 1}, {1, 2}, {2, 3}};
    auto d = build(line);
    struct Case {
        const char* name;
        std::vector<uint64_t> defects;
        uint64_t k;
        std::vector<NearestPair> expected;
    };
    const std::vector<Case> cases = {
        {"no defects", {}, 3, {}},
        {"k = 0", {0, 2}, 0, {}},
        {"one defect is never paired with itself", {1}, 5, {}},
        {"path over qubits 1 and 2", {0, 2}, 1, {{0, 2, 2, 6}}},
        {"the second source finds only the seen pair", {2, 0}, 1, {{0, 2, 2, 6}}},
        {"a repeated source", {0, 0}, 1, {}},
        {"out of range with k = 0", {3}, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest(d, c.defects, c.k), c.expected) << c.name;
    auto out = k_nearest_via_radix(d, std::vector<uint64_t>{0, 3, 7}, 1);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "index out of bounds: the len is 3 but the index is 3");

    EXPECT_EQ(nearest(build(line, std::vector<double>{1, 8, 1, 1}), {0, 2}, 1),
              (std::vector<NearestPair>{{0, 2, 9, 6}}));

    // k new pairs per source; pairs already reported do not count; results
    // stably sorted by distance.  Qubit 64 + q masks bit q.
    auto chain = build({{64, 65}, {65, 66}, {66, 67}, {67, 68}, {68, 69}});
    EXPECT_EQ(nearest(chain, {0, 1, 2, 3}, 1),
              (std::vector<NearestPair>{{0, 1, 1, 2}, {1, 2, 1, 4}, {2, 3, 1, 8}, {1, 3, 2, 12}}));
    EXPECT_EQ(nearest(chain, {4, 0}, 9), (std::vector<NearestPair>{{0, 4, 4, 30}}));
    EXPECT_EQ(nearest(chain, {0, 1, 2}, 9),
              (std::vector<NearestPair>{{0, 1, 1, 2}, {1, 2, 1, 4}, {0, 2, 2, 6}}));
}

// Checks 0 (source) .. 4 (target): 0-1 costs 1, 0-2 costs 8, 1-3 costs 5,
// 3-4 costs 5, 2-4 costs 1.  The shortest path 0-2-4 costs 9, but the entry
// of check 2 waits in bucket 4 while the chain through 1 and 3 runs through
// buckets 3 and 3, so the target is reached first at 11.
TEST(RadixSearch, FrozenBucketOrderReportsALongerDistance) {
    const CheckLists checks = {{0, 1}, {0, 2}, {1, 4}, {2, 3}, {3, 4}};
    const std::vector<double> weights = {1, 8, 5, 5, 1};
    auto d = build(checks, weights);
    EXPECT_EQ(nearest(d, {0, 4}, 1), (std::vector<NearestPair>{{0, 4, 11, 1 | 4 | 8}}));
    // The decoder's own search takes the shortest path, qubits 1 and 4.
    auto corr = sparse_blossom_decode(d, std::vector<uint8_t>{1, 0, 0, 0, 1});
    ASSERT_TRUE(corr.ok());
    EXPECT_EQ(corr.value(), (std::vector<uint8_t>{0, 1, 0, 0, 1}));
    // From the other end the order happens to find the shortest path.
    EXPECT_EQ(nearest(d, {4, 0}, 1), (std::vector<NearestPair>{{0, 4, 9, 2 | 16}}));
}

// Graph-like code: every qubit in one or two distinct checks.
testing::TestCode random_graph_code(std::mt19937_64& rng, uint32_t n_checks, uint32_t n_qubits) {
    testing::TestCode code;
    code.checks.resize(n_checks);
    for (uint32_t q = 0; q < n_qubits; ++q) {
        uint64_t a = rng() % n_checks, b = rng() % n_checks;
        code.checks[a].push_back(q);
        if (b != a) code.checks[b].push_back(q);
    }
    code.n_qubits = n_qubits;
    return code;
}

// Shortest distances over the record's own graph and costs.
std::vector<uint64_t> dijkstra(const SparseBlossomDecoder& d, uint64_t source) {
    std::vector<uint64_t> dist(d.n_checks, UINT64_MAX);
    using E = std::pair<uint64_t, uint64_t>;
    std::priority_queue<E, std::vector<E>, std::greater<E>> heap;
    dist[source] = 0;
    heap.push({0, source});
    while (!heap.empty()) {
        auto [dc, c] = heap.top();
        heap.pop();
        if (dc > dist[c]) continue;
        for (const auto& e : d.adjacency[c])
            if (dc + sparse_edge_cost(d, e) < dist[e.neighbour])
                dist[e.neighbour] = dc + sparse_edge_cost(d, e), heap.push({dist[e.neighbour], e.neighbour});
    }
    return dist;
}

// Unit costs keep every entry in bucket 1, where the smallest priority
// leaves first: the search is breadth-first and the distances exact.  With
// other costs a reported distance is never below the shortest one.
TEST(RadixSearch, PropertiesOnRandomGraphCodes) {
    std::mt19937_64 rng(77);
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t n_checks = 3 + trial % 12;
        auto code = random_graph_code(rng, n_checks, n_checks + trial % 9);
        const bool weighted = trial % 2 == 1;
        std::vector<double> w(code.n_qubits, 1.0);
        if (weighted)
            for (auto& x : w) x = double(1 + rng() % 20);
        auto d = build(code.checks, w);
        std::vector<uint64_t> defects;
        for (int i = 0; i < 1 + trial % 6; ++i) defects.push_back(rng() % n_checks);
        const uint64_t k = 1 + trial % 4;
        auto got = nearest(d, defects, k);
        std::set<std::pair<uint64_t, uint64_t>> pairs;
        std::set<uint64_t> defect_set(defects.begin(), defects.end());
        for (size_t i = 0; i < got.size(); ++i) {
            const auto& p = got[i];
            ASSERT_LT(p.first, p.second);
            ASSERT_TRUE(defect_set.count(p.first) && defect_set.count(p.second));
            ASSERT_TRUE(pairs.insert({p.first, p.second}).second) << "reported twice";
            if (i) {
                ASSERT_LE(got[i - 1].distance, p.distance);
            }
            const uint64_t shortest = dijkstra(d, p.first)[p.second];
            if (!weighted) {
                ASSERT_EQ(p.distance, shortest) << trial;
            }
            ASSERT_GE(p.distance, shortest) << trial;
            ASSERT_NE(p.observables, 0u);
        }
        ASSERT_LE(got.size(), k * defects.size());
    }
}

}  // namespace
}  // namespace velmor
