/*
 * Checks the generators three ways: against hand-worked check lists, against the exact error text
 * for refused arguments, and against structural properties over ranges of sizes. The properties
 * cover plaquette shape and qubit degree on the torus, shifted disjoint copies per round, coverage
 * of the colour-code triangle and the residue sets of the qldpc checks. The helpers hold the
 * comparisons the tests share. The constant lists give the d = 3 and d = 2 plaquette families that
 * several tests reuse.
 */
#include "core/generators.h"

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace velmor {
namespace {

void expect_code(const Result<GeneratedCode>& r, const CheckLists& checks, uint32_t n_qubits) {
    // An ASSERT stops the helper before r-> is used on a failed result, and prints the failure
    // message.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->checks, checks);
    EXPECT_EQ(r->n_qubits, n_qubits);
}

void expect_error(const Result<GeneratedCode>& r, const std::string& message) {
    // An ASSERT, so a successful result is never asked for its error.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), message);
}

// Shared shape properties: non-empty checks, indices inside the code.
void expect_well_formed(const GeneratedCode& g) {
    // Each check must be non-empty and stay below n_qubits; a code with no checks passes
    // trivially.
    for (const auto& c : g.checks) {
        EXPECT_FALSE(c.empty());
        for (uint32_t q : c) EXPECT_LT(q, g.n_qubits);
    }
}

// Family A for d = 3, in row-major order of top-left corner; entries such as {2, 0, 5, 3} show the
// wrap from column 2 back to column 0.
const CheckLists kSurface3A = {{0, 1, 3, 4}, {1, 2, 4, 5}, {2, 0, 5, 3}, {3, 4, 6, 7}, {4, 5, 7, 8},
                               {5, 3, 8, 6}, {6, 7, 0, 1}, {7, 8, 1, 2}, {8, 6, 2, 0}};
// Family B for d = 3: {0, 2, 6, 8} is the plaquette whose bottom-right corner is 0, reaching back
// to column 2 and row 2.
const CheckLists kSurface3B = {{0, 2, 6, 8}, {1, 0, 7, 6}, {2, 1, 8, 7}, {3, 5, 0, 2}, {4, 3, 1, 0},
                               {5, 4, 2, 1}, {6, 8, 3, 5}, {7, 6, 4, 3}, {8, 7, 5, 4}};
// For d = 2, one step forward or back lands on the same neighbour, so both families are the same
// four plaquettes and this list is family A written twice.
const CheckLists kSurface2 = {{0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0},
                              {0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0}};

// a is taken by value and extended, leaving the caller's list unchanged.
CheckLists concat(CheckLists a, const CheckLists& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Generators, WorkedExamples) {
    expect_code(generate_repetition_code_checks(4), {{0, 1}, {1, 2}, {2, 3}}, 4);
    // Below two qubits the repetition code has no checks, but n_qubits still follows the distance.
    expect_code(generate_repetition_code_checks(1), {}, 1);
    expect_code(generate_repetition_code_checks(0), {}, 0);
    expect_code(generate_ring_code_checks(2), {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, 4);
    // With one qubit the ring wraps onto itself.
    expect_code(generate_ring_code_checks(1), {{0, 0}}, 1);
    expect_code(generate_ring_code_checks(0), {}, 0);
    expect_code(generate_surface_code_checks(3), concat(kSurface3A, kSurface3B), 9);
    expect_code(generate_surface_code_checks(2), kSurface2, 4);
    expect_code(generate_toy_code_checks(0), {}, 0);
    // The toy code has no distance bound: with d = 1 every plaquette index is 0.
    expect_code(generate_toy_code_checks(1), {{0, 0, 0, 0}, {0, 0, 0, 0}}, 1);
    expect_code(generate_toy_code_checks(3), concat(kSurface3A, kSurface3A), 9);
    // d = 3 has six qubits in rows {0}, {1, 2}, {3, 4, 5} and a single check.
    expect_code(generate_triangular_color_code_4_8_8_checks(3), {{0, 1, 2, 4}}, 6);
    expect_code(generate_triangular_color_code_4_8_8_checks(5),
                {{0, 1, 2, 4}, {1, 3, 4, 7}, {2, 4, 5, 8}, {3, 6, 7, 11}, {4, 7, 8, 12}, {5, 8, 9, 13}}, 15);
    // 7 is not a multiple of 3, so each check keeps three distinct residues. 6 has period 2, so
    // degree 3 is cut to two entries and checks 3 to 5 repeat checks 0 to 2.
    expect_code(generate_biconnected_qldpc_checks(7, 3),
                {{0, 3, 6}, {0, 1, 4}, {1, 2, 5}, {2, 3, 6}, {0, 3, 4}, {1, 4, 5}, {2, 5, 6}}, 7);
    expect_code(generate_biconnected_qldpc_checks(6, 3), {{0, 3}, {1, 4}, {2, 5}, {0, 3}, {1, 4}, {2, 5}}, 6);

    auto st = generate_space_time_surface_code_checks(2, 2);
    ASSERT_TRUE(st.ok());
    // Round 1 is round 0 with every index raised by d*d = 4.
    CheckLists shifted = kSurface2;
    for (auto& c : shifted)
        for (auto& q : c) q += 4;
    expect_code(st, concat(kSurface2, shifted), 8);
}

TEST(Generators, ArgumentErrors) {
    // The messages are spelled out here rather than read from the header constants, so any change
    // to their text fails this test.
    const char* surface = "distance must be >= 2";
    const char* space_time = "distance must be >= 2 and rounds must be > 0";
    const char* color = "distance must be odd and >= 3 for triangular color code";
    const char* qldpc = "n_qubits must be >= 4 and degree must be >= 2";
    struct Case {
        std::function<Result<GeneratedCode>()> call;
        std::string message;
    } cases[] = {
        {[] { return generate_surface_code_checks(1); }, surface},
        {[] { return generate_surface_code_checks(0); }, surface},
        {[] { return generate_space_time_surface_code_checks(1, 3); }, space_time},
        {[] { return generate_space_time_surface_code_checks(3, 0); }, space_time},
        {[] { return generate_space_time_surface_code_checks(70000, 0); }, space_time},  // range checked first
        {[] { return generate_triangular_color_code_4_8_8_checks(4); }, color},
        {[] { return generate_triangular_color_code_4_8_8_checks(1); }, color},
        {[] { return generate_triangular_color_code_4_8_8_checks(0); }, color},
        {[] { return generate_triangular_color_code_4_8_8_checks(100000); }, color},
        {[] { return generate_biconnected_qldpc_checks(3, 2); }, qldpc},
        {[] { return generate_biconnected_qldpc_checks(5, 1); }, qldpc},
        // Sizes whose 32-bit indices would wrap are refused.
        {[] { return generate_ring_code_checks(65536); },
         "distance 65536 is too large: distance * distance must be at most 4294967295"},
        {[] { return generate_surface_code_checks(UINT32_MAX); },
         "distance 4294967295 is too large: distance * distance must be at most 4294967295"},
        {[] { return generate_toy_code_checks(65536); },
         "distance 65536 is too large: distance * distance must be at most 4294967295"},
        {[] { return generate_space_time_surface_code_checks(65536, 1); },
         "distance 65536 is too large: distance * distance must be at most 4294967295"},
        {[] { return generate_space_time_surface_code_checks(2, 1u << 30); },
         "distance 2 and rounds 1073741824 are too large: rounds * distance * distance must be at most 4294967295"},
        {[] { return generate_triangular_color_code_4_8_8_checks(92683); },
         "distance 92683 is too large: distance * (distance + 1) / 2 must be at most 4294967295"},
    };
    // SCOPED_TRACE labels any failure with the case's index in the table.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        expect_error(cases[i].call(), cases[i].message);
    }
}

TEST(Generators, RepetitionAndRingStructure) {
    // d starts at 0 so the empty and one-qubit cases are covered alongside ordinary sizes.
    for (uint32_t d = 0; d <= 9; ++d) {
        auto rep = generate_repetition_code_checks(d);
        ASSERT_TRUE(rep.ok());
        EXPECT_EQ(rep->n_qubits, d);
        EXPECT_EQ(rep->checks.size(), d < 2 ? 0u : d - 1);
        for (uint32_t i = 0; i < rep->checks.size(); ++i) EXPECT_EQ(rep->checks[i], (Check{i, i + 1}));
        expect_well_formed(*rep);

        auto ring = generate_ring_code_checks(d);
        ASSERT_TRUE(ring.ok());
        EXPECT_EQ(ring->n_qubits, d * d);
        ASSERT_EQ(ring->checks.size(), d * d);
        // The modulus makes the last check close the ring back to qubit 0.
        for (uint32_t i = 0; i < d * d; ++i) EXPECT_EQ(ring->checks[i], (Check{i, (i + 1) % (d * d)}));
        expect_well_formed(*ring);
    }
}

TEST(Generators, SurfaceCodeIsTwoCopiesOfTheTorusPlaquettes) {
    for (uint32_t d = 2; d <= 7; ++d) {
        auto g = generate_surface_code_checks(d);
        ASSERT_TRUE(g.ok());
        const uint32_t n = d * d;
        ASSERT_EQ(g->checks.size(), 2 * n);
        expect_well_formed(*g);
        // Each qubit lies in four plaquettes of each family, so every count must end at 8; on d =
        // 2 each check holds all four qubits once.
        std::vector<int> degree(n, 0);
        // Plaquettes are compared as multisets, so A and B must cover the same qubit groups
        // whatever their corner order or list position.
        std::multiset<std::multiset<uint32_t>> a, b;
        for (size_t k = 0; k < g->checks.size(); ++k) {
            const auto& c = g->checks[k];
            ASSERT_EQ(c.size(), 4u);
            for (uint32_t q : c) ++degree[q];
            (k < n ? a : b).insert(std::multiset<uint32_t>(c.begin(), c.end()));
            if (k < n) {  // plaquette with top-left corner (r, c) on the torus
                // Check k of family A has its top-left corner at row k / d, column k % d; c[3] is
                // the diagonally opposite corner, with both coordinates wrapped.
                uint32_t r = static_cast<uint32_t>(k) / d, col = static_cast<uint32_t>(k) % d;
                EXPECT_EQ(c[0], r * d + col);
                EXPECT_EQ(c[3], ((r + 1) % d) * d + (col + 1) % d);
            }
        }
        // Every plaquette named by its top-left corner is also named by its bottom-right one.
        EXPECT_EQ(a, b);
        for (int deg : degree) EXPECT_EQ(deg, 8);

        auto toy = generate_toy_code_checks(d);
        ASSERT_TRUE(toy.ok());
        // The toy code must be exactly the first n surface checks, family A, written twice.
        EXPECT_EQ(toy->checks, concat(CheckLists(g->checks.begin(), g->checks.begin() + n),
                                      CheckLists(g->checks.begin(), g->checks.begin() + n)));
    }
}

TEST(Generators, SpaceTimeRoundsAreShiftedDisjointCopies) {
    for (uint32_t d : {2u, 3u, 5u})
        for (uint32_t rounds : {1u, 3u}) {
            auto st = generate_space_time_surface_code_checks(d, rounds);
            auto base = generate_surface_code_checks(d);
            ASSERT_TRUE(st.ok() && base.ok());
            const uint32_t n = d * d;
            EXPECT_EQ(st->n_qubits, rounds * n);
            ASSERT_EQ(st->checks.size(), base->checks.size() * rounds);
            expect_well_formed(*st);
            for (size_t k = 0; k < st->checks.size(); ++k) {
                Check expected = base->checks[k % base->checks.size()];
                // Check k is base check k mod size, raised by d*d times k / size, the round it
                // belongs to.
                for (auto& q : expected) q += static_cast<uint32_t>(k / base->checks.size()) * n;
                EXPECT_EQ(st->checks[k], expected);
            }
        }
}

TEST(Generators, ColorCodeCoversAllButTwoCorners) {
    for (uint32_t d = 3; d <= 15; d += 2) {
        auto g = generate_triangular_color_code_4_8_8_checks(d);
        ASSERT_TRUE(g.ok());
        const uint32_t n = d * (d + 1) / 2;
        EXPECT_EQ(g->n_qubits, n);
        // (d-2)(d-1)/2 checks: 1 for d = 3 and 6 for d = 5.
        EXPECT_EQ(g->checks.size(), (d - 2) * (d - 1) / 2);
        expect_well_formed(*g);
        std::vector<bool> covered(n, false);
        for (const auto& c : g->checks) {
            EXPECT_EQ(c.size(), 4u);
            for (uint32_t q : c) covered[q] = true;
        }
        // First qubit of the last row; for d = 3 it is 3, and the two uncovered corners are 3 and
        // 5.
        const uint32_t last_row = (d - 1) * d / 2;
        for (uint32_t q = 0; q < n; ++q)
            EXPECT_EQ(covered[q], q != last_row && q != last_row + d - 1) << "d=" << d << " q=" << q;
    }
}

TEST(Generators, QldpcChecksAreSortedDistinctResidues) {
    for (uint32_t n : {4u, 5u, 6u, 9u, 12u, 13u})
        for (uint32_t degree : {2u, 3u, 5u, 8u, 40u, UINT32_MAX}) {
            auto g = generate_biconnected_qldpc_checks(n, degree);
            ASSERT_TRUE(g.ok());
            ASSERT_EQ(g->checks.size(), n);
            expect_well_formed(*g);
            for (uint32_t i = 0; i < n; ++i) {
                std::set<uint32_t> expected;
                // Direct definition, bounded by one full period of 3j mod n.
                for (uint64_t j = 0; j < std::min<uint64_t>(degree, 3ull * n); ++j) expected.insert((i + 3 * j) % n);
                // The generator's sorted, deduplicated check must equal the set's contents in
                // ascending order.
                EXPECT_EQ(g->checks[i], Check(expected.begin(), expected.end())) << n << " " << degree;
                // n >= 4 gives a period of at least 2, and degree >= 2, so at least two distinct
                // residues always appear.
                EXPECT_GE(g->checks[i].size(), 2u);
                if (n % 3 == 0) {
                    // When 3 divides n, only n/3 residues are reachable from any i.
                    EXPECT_LE(g->checks[i].size(), n / 3);
                }
            }
        }
}

}  // namespace
}  // namespace velmor
