/*
 * Tests the core utilities with fixed examples and with seeded random inputs compared against
 * separate reference computations: a membership scan for the parity-check matrix, an ordered-map
 * oracle for the gap rule, and a per-position formula for detector differences. random_checks
 * produces the random check lists, including empty checks and indices repeated within a check.
 * Each test seeds its own mt19937, so failures reproduce.
 */
#include "core/utils.h"

#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;

CheckLists random_checks(std::mt19937& rng, size_t max_checks, uint32_t max_index, size_t max_weight) {
    // The number of checks lies in [0, max_checks], each weight in [0, max_weight], and each index
    // in [0, max_index].
    CheckLists checks(rng() % (max_checks + 1));
    for (auto& c : checks) {
        c.resize(rng() % (max_weight + 1));
        for (auto& q : c) q = rng() % (max_index + 1);
    }
    return checks;
}

TEST(ParityCheckMatrix, Examples) {
    struct Case {
        CheckLists checks;
        std::optional<uint64_t> n;
        uint64_t rows, cols;
        Bytes h;
    } cases[] = {
        {{{0, 1}, {1, 2}}, std::nullopt, 2, 3, {1, 1, 0, 0, 1, 1}},
        {{{0, 1}, {1, 2}}, 2, 2, 2, {1, 1, 0, 1}},
        {{{0, 1}, {1, 2}}, 5, 2, 5, {1, 1, 0, 0, 0, 0, 1, 1, 0, 0}},
        {{}, std::nullopt, 0, 1, {}},
        {{{}, {}}, std::nullopt, 2, 1, {0, 0}},
        {{{2, 2, 0}}, std::nullopt, 1, 3, {1, 0, 1}},
        {{{0, 1}}, 0, 1, 0, {}},
    };
    for (const auto& c : cases) {
        auto shape = parity_check_shape(c.checks, c.n);
        ASSERT_TRUE(shape.ok()) << shape.error();
        EXPECT_EQ(shape->rows, c.rows);
        EXPECT_EQ(shape->cols, c.cols);
        auto h = parity_check_matrix(c.checks, c.n);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(*h, c.h);
    }
}

TEST(ParityCheckMatrix, UnallocatableShapesFail) {
    const uint64_t big = uint64_t{1} << 63;
    struct Case {
        size_t n_checks;
        uint64_t n;
        const char* msg;
    } cases[] = {
        {2, big / 2, "parity-check matrix of shape (2, 4611686018427387904) is too large to allocate"},
        {0, UINT64_MAX, "parity-check matrix of shape (0, 18446744073709551615) is too large to allocate"},
        {3, UINT64_MAX / 2, "parity-check matrix of shape (3, 9223372036854775807) is too large to allocate"},
    };
    for (const auto& c : cases) {
        // Each check holds only index 0, so the row count equals n_checks and cols comes from c.n.
        CheckLists checks(c.n_checks, Check{0});
        auto shape = parity_check_shape(checks, c.n);
        ASSERT_FALSE(shape.ok());
        EXPECT_EQ(shape.error(), c.msg);
        EXPECT_FALSE(parity_check_matrix(checks, c.n).ok());
    }
    // No rows: the widest representable matrix has no bytes at all.
    auto empty = parity_check_matrix({}, uint64_t{INT64_MAX});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(ParityCheckMatrix, MatchesMembershipOnRandomCodes) {
    std::mt19937 rng(3);
    for (int iter = 0; iter < 200; ++iter) {
        CheckLists checks = random_checks(rng, 6, 9, 5);
        std::optional<uint64_t> n;
        // On odd iterations n is given, in [0, 11], and can fall below the largest index, which
        // exercises dropped columns.
        if (iter % 2) n = rng() % 12;
        auto shape = parity_check_shape(checks, n);
        ASSERT_TRUE(shape.ok());
        auto h = parity_check_matrix(checks, n);
        ASSERT_TRUE(h.ok());
        ASSERT_EQ(h->size(), shape->rows * shape->cols);
        for (size_t r = 0; r < checks.size(); ++r)
            for (uint64_t q = 0; q < shape->cols; ++q) {
                // Membership is tested with find, so a repeated index must still read 1.
                bool listed = std::find(checks[r].begin(), checks[r].end(), q) != checks[r].end();
                EXPECT_EQ((*h)[r * shape->cols + q], listed ? 1 : 0);
            }
    }
}

TEST(CheckToEdges, NeighbouringPairsInOrder) {
    using E = std::vector<std::pair<uint32_t, uint32_t>>;
    // The single-entry check {5} gives no edge, and {3, 3} gives a pair of equal indices.
    EXPECT_EQ(check_to_edges({{0, 1, 2}, {5}, {3, 3}}), (E{{0, 1}, {1, 2}, {3, 3}}));
    EXPECT_EQ(check_to_edges({}), E{});
    EXPECT_EQ(check_to_edges({{}, {9, 4, 9, 1}}), (E{{9, 4}, {4, 9}, {9, 1}}));
}

TEST(EstimateDistance, Rules) {
    struct Case {
        CheckLists checks;
        std::optional<uint64_t> n;
        uint64_t expected;
    } cases[] = {
        {{{0, 1}, {1, 2}, {2, 3}}, std::nullopt, 4},  // chain
        {{{0, 1}}, std::nullopt, 2},                  // square root, one check
        {{{0, 1}, {2, 3}}, std::nullopt, 2},          // not a chain (4 != 3), 4 <= 4
        {{}, std::nullopt, 0},
        {{}, 0, 0},
        {{{0, 1}, {1, 2}}, 0, 0},
        {{{}, {}}, std::nullopt, 1},                  // no index: n = 1
        {{{0, 1}, {0, 2}, {0, 3}}, std::nullopt, 2},  // degree 3 breaks the chain
        {{{0, 1}, {1, 9}}, 3, 3},                     // indices >= n are not counted
        {{{0, 1}, {1, 2}, {2, 3}}, 5, 3},             // n != n_checks + 1: ceil(sqrt 5)
        {{{0, 1}, {1, 2}, {2, 3}}, UINT64_MAX, 1},    // huge n: gap rule, no gap thrice
        {{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}, std::nullopt, 1},
        // indices 0, 1, 2 at checks 0 and 3: gap 3 counted three times
        {{{0, 1, 2, 9}, {3, 4, 5, 10}, {6, 7, 8, 11}, {0, 1, 2, 12}}, std::nullopt, 3},
        // gaps 2 and 1 both counted three times: the smaller wins
        {{{0, 1, 2, 20}, {3, 4, 5, 21}, {0, 1, 2, 22}, {6, 7, 8, 23}, {6, 7, 8, 24}}, std::nullopt, 1},
        {{{10, 11, 12, 30}, {0, 1, 2, 31}, {33, 34}, {0, 1, 2, 32}, {10, 11, 12, 35}}, std::nullopt, 2},
        // an index repeated within one check is not a gap of 0
        {{{3, 3, 13}, {4, 4, 14}, {5, 5, 15}, {0, 16}}, std::nullopt, 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(estimate_distance(cases[i].checks, cases[i].n), cases[i].expected) << "case " << i;
}

// Independent gap-rule oracle over an ordered map.
uint64_t gap_oracle(const CheckLists& checks) {
    // Each index maps to its checks in ascending order, because checks are visited in order. A
    // repeat within one check is pushed twice.
    std::map<uint32_t, std::vector<uint64_t>> at;
    for (uint64_t c = 0; c < checks.size(); ++c)
        for (uint32_t q : checks[c]) at[q].push_back(c);
    std::map<uint64_t, size_t> count;
    for (const auto& [q, cs] : at)
        if (cs.size() == 2 && cs[0] != cs[1]) ++count[cs[1] - cs[0]];
    // Starting at best 1 with count 2 means a gap must occur at least three times. The strict >
    // over ascending keys keeps the smallest gap on ties, matching estimate_distance.
    uint64_t best = 1;
    size_t best_count = 2;
    for (const auto& [gap, k] : count)
        if (k > best_count) best = gap, best_count = k;
    return best;
}

TEST(EstimateDistance, GapRuleMatchesOracleOnRandomCodes) {
    std::mt19937 rng(11);
    int gap_cases = 0;
    for (int iter = 0; iter < 500; ++iter) {
        CheckLists checks = random_checks(rng, 12, 40, 4);
        // Every check gets at least one index.
        for (auto& c : checks)
            if (c.empty()) c.push_back(rng() % 41);
        // Recomputes n as 1 + the largest index, with a minimum of 1.
        uint64_t n = 1;
        for (const auto& c : checks)
            for (uint32_t q : c) n = std::max<uint64_t>(n, q + 1ull);
        // Skips inputs that the square-root rule handles. A chain has n = n_checks + 1 <= 2 *
        // n_checks, so chains are skipped as well.
        if (checks.size() < 2 || n <= 2 * checks.size()) continue;
        ++gap_cases;
        EXPECT_EQ(estimate_distance(checks, std::nullopt), gap_oracle(checks));
    }
    // Ensures enough random inputs actually reached the gap rule.
    EXPECT_GT(gap_cases, 50);
}

Bytes direct_difference(const std::vector<Bytes>& rounds, size_t r) {
    const size_t L = rounds[0].size();
    Bytes row(L);
    for (size_t j = 0; j < L; ++j) {
        // A position missing from a round reads 0 when that round is the previous one.
        auto bit = [&](size_t k) -> uint8_t { return j < rounds[k].size() ? rounds[k][j] & 1 : 0; };
        // A missing position reads 0 in its own row, whatever came before.
        if (j >= rounds[r].size()) row[j] = 0;
        else row[j] = r == 0 ? bit(0) : static_cast<uint8_t>(bit(r) ^ bit(r - 1));
    }
    return row;
}

TEST(DetectorDifferences, Examples) {
    // Row 1: 1^1 = 0 and 1^0 = 1. Row 2: position 0 is 0^1 = 1, and the missing position 1 reads
    // 0.
    EXPECT_EQ(compute_detector_differences(std::vector<Bytes>{{1, 0}, {1, 1}, {0}}),
              (std::vector<Bytes>{{1, 0}, {0, 1}, {1, 0}}));
    // Only low bits count: 3 and 2 give {1, 0}. The third byte of the second round lies beyond L =
    // 2 and is ignored.
    EXPECT_EQ(compute_detector_differences(std::vector<Bytes>{{3, 2}, {1, 0, 1}}),
              (std::vector<Bytes>{{1, 0}, {0, 0}}));
    EXPECT_TRUE(compute_detector_differences(std::vector<Bytes>{}).empty());
    // An empty first round makes L zero, so every row is empty.
    EXPECT_EQ(compute_detector_differences(std::vector<Bytes>{{}, {1, 1}}), (std::vector<Bytes>{{}, {}}));
    // Other containers of bytes read the same.
    std::deque<std::string> text{std::string("\x01\x02", 2), std::string("\x03", 1)};
    EXPECT_EQ(compute_detector_differences(text), (std::vector<Bytes>{{1, 0}, {0, 0}}));
}

TEST(DetectorDifferences, MatchDirectComputationOnRandomRounds) {
    std::mt19937 rng(5);
    for (int iter = 0; iter < 300; ++iter) {
        // Between 0 and 5 rounds of 0 to 6 random bytes each, so rounds both shorter and longer
        // than the first occur.
        std::vector<Bytes> rounds(rng() % 6);
        for (auto& r : rounds) {
            r.resize(rng() % 7);
            for (auto& b : r) b = static_cast<uint8_t>(rng());
        }
        auto rows = compute_detector_differences(rounds);
        ASSERT_EQ(rows.size(), rounds.size());
        for (size_t r = 0; r < rounds.size(); ++r) EXPECT_EQ(rows[r], direct_difference(rounds, r));

        // The stale contents must be cleared by the flat variant.
        Bytes flat{7, 7, 7};
        size_t L = compute_detector_differences_flat(rounds, flat);
        Bytes joined;
        for (const auto& row : rows) joined.insert(joined.end(), row.begin(), row.end());
        EXPECT_EQ(flat, joined);
        // The returned L is the first round's length, or 0 when there are no rounds.
        EXPECT_EQ(L, rounds.empty() ? 0 : rounds[0].size());
    }
}

}  // namespace
}  // namespace velmor
