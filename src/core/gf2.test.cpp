/*
 * Checks gf2_solve and gf2_eliminate_in_order on hand-worked systems, on edge cases of shape and
 * input bits, and against exhaustive enumeration of small random systems. A chain wide enough to
 * need three words per row tests the packing across word boundaries. The brute-force test finds
 * pivot columns independently, by span tests over subsets of a basis. That lets it pin both the
 * zero-free solution of gf2_solve and the given-driven solution of gf2_eliminate_in_order.
 */
#include "core/gf2.h"

#include <algorithm>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes eliminate(const CheckLists& checks, uint64_t n_cols, const Bytes& syndrome, const std::vector<uint64_t>& order,
                const Bytes& given, Gf2Workspace& ws, bool* consistent, uint8_t fill = 7) {
    // out starts at fill, 7 by default, a value no solved bit can take, so entries the call leaves
    // untouched stay visible.
    Bytes out(n_cols, fill);
    *consistent = gf2_eliminate_in_order(checks, n_cols, syndrome, order, given, ws, out);
    return out;
}

TEST(Gf2, WorkedExamples) {
    const CheckLists checks{{0, 1}, {1, 2}};
    // Row 1 reduces row 0 to x0 + x2 = 1; with free x2 = 0 the solution is {1, 0, 0}.
    auto x = gf2_solve(checks, 3, Bytes{1, 0});
    ASSERT_TRUE(x);
    EXPECT_EQ(*x, (Bytes{1, 0, 0}));

    Gf2Workspace ws;
    bool ok = false;
    // In order {2, 1, 0} column 0 is the free one, so given[0] alone decides between the two
    // solutions.
    EXPECT_EQ(eliminate(checks, 3, {1, 0}, {2, 1, 0}, {0, 0, 0}, ws, &ok), (Bytes{0, 1, 1}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(eliminate(checks, 3, {1, 0}, {2, 1, 0}, {1, 0, 0}, ws, &ok), (Bytes{1, 0, 0}));
    EXPECT_TRUE(ok);
}

TEST(Gf2, EdgeCases) {
    // Pivots at 0 and 64 with free x130 = 0 leave x0 = x64 = 1 and every other variable 0.
    Bytes wide(200, 0);
    wide[0] = wide[64] = 1;
    struct Case {
        const char* name;
        CheckLists checks;
        uint64_t n_vars;
        Bytes syndrome;
        std::optional<Bytes> solution;
    } cases[] = {
        {"row beyond the variables with rhs 1", {{0, 1}, {3, 4}}, 3, {0, 1}, std::nullopt},
        {"row beyond the variables with rhs 0", {{0, 1}, {3, 4}}, 3, {1, 0}, Bytes{1, 0, 0}},
        {"no variables, zero rhs", {{0}, {1}}, 0, {0, 0}, Bytes{}},
        {"no variables, rhs 1", {{0}, {1}}, 0, {0, 1}, std::nullopt},
        {"no rows", {}, 4, {}, Bytes{0, 0, 0, 0}},
        {"repeated index cancels", {{0, 0, 1}}, 2, {1}, Bytes{0, 1}},
        {"repeated index alone", {{0, 0}}, 2, {1}, std::nullopt},
        {"rank reached early", {{0}, {1}}, 5, {1, 1}, Bytes{1, 1, 0, 0, 0}},
        {"only bit 0 of a byte", {{0}, {1}}, 2, {2, 3}, Bytes{0, 1}},
        {"extra syndrome bytes ignored", {{0}}, 1, {1, 1, 1}, Bytes{1}},
        // x0 + x130 = 1, x130 + x64 = 1: pivots at 0 and 64, x130 free.
        {"wide rows", {{0, 130}, {130, 64}}, 200, {1, 1}, wide},
    };
    for (const auto& c : cases) {
        auto x = gf2_solve(c.checks, c.n_vars, c.syndrome);
        // A case must agree on solvability and, when solvable, on every byte.
        ASSERT_EQ(x.has_value(), c.solution.has_value()) << c.name;
        if (x) {
            EXPECT_EQ(*x, *c.solution) << c.name;
        }
    }

    // Inconsistent: `out` untouched.
    Gf2Workspace ws;
    bool ok = true;
    // Indices 3 and 4 fall outside 3 columns, leaving row 1 empty with right-hand side 1.
    EXPECT_EQ(eliminate({{0, 1}, {3, 4}}, 3, {0, 1}, {0, 1, 2}, {1, 1, 1}, ws, &ok), (Bytes{7, 7, 7}));
    EXPECT_FALSE(ok);
    // Rank reached early: the remaining columns come from `given`.
    EXPECT_EQ(eliminate({{0}, {1}}, 4, {1, 0}, {0, 1, 2, 3}, {0, 1, 1, 0}, ws, &ok), (Bytes{1, 0, 1, 0}));
    EXPECT_TRUE(ok);
    // Only bit 0 of `given` and of the syndrome.
    EXPECT_EQ(eliminate({{0, 1}}, 2, {3}, {1, 0}, {2, 3}, ws, &ok), (Bytes{0, 1}));
    // Syndrome byte 2 means right-hand side 0 and given[0] = 3 means x0 = 1, so x1 = 0 ^ 1 = 1.
    EXPECT_EQ(eliminate({{0, 1}}, 2, {2}, {1, 0}, {3, 2}, ws, &ok), (Bytes{1, 1}));
}

// All x in {0,1}^n, as bit masks.
std::vector<uint32_t> brute_solutions(const CheckLists& checks, uint32_t n, const Bytes& syndrome) {
    std::vector<uint32_t> sols;
    // At most 2^8 candidates, since the test keeps n <= 8; indices >= n are skipped, matching gf2.
    for (uint32_t x = 0; x < (1u << n); ++x) {
        bool good = true;
        for (size_t i = 0; i < checks.size() && good; ++i) {
            uint32_t p = 0;
            for (uint32_t q : checks[i])
                if (q < n) p ^= (x >> q) & 1;
            good = p == (syndrome[i] & 1u);
        }
        if (good) sols.push_back(x);
    }
    return sols;
}

// Columns that take a pivot when eliminated in `order`: those not in the span
// of the columns placed before them (span sizes found by enumeration).
std::vector<bool> pivot_columns(const CheckLists& checks, uint32_t n, const std::vector<uint64_t>& order) {
    // Each column is stored as a bitmask over rows, at most 6 bits in this test.
    std::vector<uint32_t> col(n, 0);
    for (size_t i = 0; i < checks.size(); ++i)
        for (uint32_t q : checks[i])
            if (q < n) col[q] ^= 1u << i;
    std::vector<bool> pivot(n, false);
    std::vector<uint32_t> basis;
    for (uint64_t c : order) {
        bool in_span = false;
        // Membership is tested by trying every XOR combination of the basis, at most 2^6 of them.
        for (uint32_t subset = 0; subset < (1u << basis.size()) && !in_span; ++subset) {
            uint32_t v = 0;
            for (size_t b = 0; b < basis.size(); ++b)
                if (subset >> b & 1) v ^= basis[b];
            in_span = v == col[c];
        }
        // The basis spans all earlier columns, so a column outside its span takes the next pivot,
        // mirroring the left-to-right search in eliminate.
        if (!in_span) {
            pivot[c] = true;
            basis.push_back(col[c]);
        }
    }
    return pivot;
}

TEST(Gf2, AgreesWithBruteForce) {
    // Fixed seed, so failures reproduce.
    std::mt19937_64 rng(11);
    Gf2Workspace ws;  // reused across sizes, as callers do
    for (int trial = 0; trial < 2000; ++trial) {
        // Zero variables and zero rows both occur, and indices up to n + 1 exercise the ignored
        // ones.
        const uint32_t n = rng() % 9;
        const uint32_t rows = rng() % 7;
        CheckLists checks(rows);
        for (auto& c : checks) {
            const uint32_t w = rng() % 5;
            for (uint32_t k = 0; k < w; ++k) c.push_back(static_cast<uint32_t>(rng() % (n + 2)));
        }
        Bytes syndrome(rows);
        // Bytes 0 to 3, so bit 1 must be ignored.
        for (auto& b : syndrome) b = static_cast<uint8_t>(rng() % 4);
        const auto sols = brute_solutions(checks, n, syndrome);

        std::vector<uint64_t> natural(n);
        std::iota(natural.begin(), natural.end(), 0);
        auto x = gf2_solve(checks, n, syndrome);
        // gf2_solve must succeed exactly when some assignment satisfies every row.
        ASSERT_EQ(x.has_value(), !sols.empty());
        if (x) {
            const auto pivot = pivot_columns(checks, n, natural);
            uint32_t mask = 0;
            for (uint32_t j = 0; j < n; ++j) {
                ASSERT_LE((*x)[j], 1);
                if (!pivot[j]) {
                    // Non-pivot columns are the free ones, which gf2_solve sets to 0.
                    ASSERT_EQ((*x)[j], 0);
                }
                mask |= uint32_t{(*x)[j]} << j;
            }
            EXPECT_TRUE(std::find(sols.begin(), sols.end(), mask) != sols.end());
        }

        std::vector<uint64_t> order = natural;
        std::shuffle(order.begin(), order.end(), rng);
        Bytes given(n);
        for (auto& b : given) b = static_cast<uint8_t>(rng() % 4);
        bool ok = false;
        const Bytes out = eliminate(checks, n, syndrome, order, given, ws, &ok);
        ASSERT_EQ(ok, !sols.empty());
        if (!ok) {
            // All 7s means out was never written.
            EXPECT_EQ(out, Bytes(n, 7));
            continue;
        }
        // The unique solution that agrees with `given` on the free columns.
        const auto pivot = pivot_columns(checks, n, order);
        std::vector<uint32_t> matching;
        for (uint32_t s : sols) {
            bool agrees = true;
            for (uint32_t j = 0; j < n; ++j)
                if (!pivot[j] && ((s >> j) & 1) != (given[j] & 1u)) agrees = false;
            if (agrees) matching.push_back(s);
        }
        // The free columns fixed by given determine the pivot ones, so exactly one solution must
        // match.
        ASSERT_EQ(matching.size(), 1u);
        for (uint32_t j = 0; j < n; ++j) EXPECT_EQ(out[j], (matching[0] >> j) & 1);
    }
}

TEST(Gf2, WideSystemsAcrossWordBoundaries) {
    // A chain x_i + x_{i+1} = s_i over 150 variables: pivots at 0..148 and the
    // last variable free.
    std::mt19937_64 rng(3);
    // 150 columns need three 64-bit words per row, so pivots and the right-hand side cross word
    // boundaries.
    const uint32_t n = 150;
    CheckLists checks;
    for (uint32_t i = 0; i + 1 < n; ++i) checks.push_back({i, i + 1});
    Bytes syndrome(n - 1);
    for (auto& b : syndrome) b = rng() % 2;
    auto x = gf2_solve(checks, n, syndrome);
    ASSERT_TRUE(x);
    // The last variable is free in natural order, so gf2_solve leaves it 0.
    EXPECT_EQ((*x)[n - 1], 0);
    for (uint32_t i = 0; i + 1 < n; ++i) EXPECT_EQ((*x)[i] ^ (*x)[i + 1], syndrome[i]) << i;

    std::vector<uint64_t> reversed(n);
    std::iota(reversed.rbegin(), reversed.rend(), 0);
    Gf2Workspace ws;
    Bytes given(n, 0);
    given[0] = 1;  // column 0 is the free one in reversed order
    Bytes out(n, 9);
    // Reversed order pivots on columns 149 down to 1, leaving column 0 free to take given[0] = 1;
    // the chain fixes every other value from it.
    ASSERT_TRUE(gf2_eliminate_in_order(checks, n, syndrome, reversed, given, ws, out));
    EXPECT_EQ(out[0], 1);
    for (uint32_t i = 0; i + 1 < n; ++i) EXPECT_EQ(out[i] ^ out[i + 1], syndrome[i]) << i;
}

}  // namespace
}  // namespace velmor
