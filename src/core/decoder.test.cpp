/*
 * Tests the union-find decode entries on graphs built from small and random check lists. Under
 * BestEffortVerified, each solvable syndrome must be reproduced exactly and each unsolvable one
 * must give all zeros; Reject graphs keep the kernel's partial answer. uf_decode, fast_decode and
 * uf_decode_into_checked must all match a decode on a fresh UfScratch, even when the thread's warm
 * record moves between graphs of different sizes and weighting. The tests also cover length
 * failures that leave the buffer untouched, the thread record's exclusivity while lent, and
 * bad_alloc for an n_qubits no vector can hold.
 */
#include "core/decoder.h"

#include <random>

#include <gtest/gtest.h>

#include "core/gf2.h"
#include "core/test_codes.h"

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds with n_qubits left for validation to settle from the largest listed index; a failed build
// is reported through EXPECT_TRUE with its message.
DecodingGraph build(const CheckLists& checks, HyperedgePolicy policy) {
    auto g = new_fast_uf_decoder(checks, std::nullopt, policy);
    EXPECT_TRUE(g.ok()) << g.error();
    return std::move(*g);
}

// Byte i of the result is bit i of bits; for example bits = 5 and n = 3 give [1, 0, 1].
Bytes all_syndrome(uint32_t bits, size_t n) {
    Bytes s(n);
    for (size_t i = 0; i < n; ++i) s[i] = (bits >> i) & 1;
    return s;
}

// Qubit 1 sits in all three checks, so the graph expands it into pairs and keeps verify_checks;
// all 8 syndromes of 3 checks are tried through all three entries.
TEST(VerifiedDecode, ExpandedGraphReproducesEverySyndrome) {
    const CheckLists checks{{0, 1}, {1, 2}, {1, 3}};
    const DecodingGraph g = build(checks, HyperedgePolicy::BestEffortVerified);
    ASSERT_TRUE(g.verify_checks);
    for (uint32_t bits = 0; bits < 8; ++bits) {
        const Bytes syndrome = all_syndrome(bits, 3);
        const Bytes x = uf_decode(g, syndrome);
        EXPECT_EQ(testing::syndrome_of(checks, x), syndrome) << bits;
        auto fast = fast_decode(g, syndrome);
        ASSERT_TRUE(fast.ok());
        EXPECT_EQ(*fast, x);
        // Four bytes is n_qubits, since the largest index is 3; prefilling with 9 shows that every
        // byte is overwritten.
        Bytes into(4, 9);
        ASSERT_TRUE(uf_decode_into_checked(g, syndrome, into).ok());
        EXPECT_EQ(into, x);
    }
}

TEST(VerifiedDecode, UnsolvableSyndromes) {
    // Checks 0 and 1 are equal rows, so [1, 0, 1] has no solution.
    const CheckLists hyper{{0, 1, 3}, {0, 1, 3}, {2, 3}};
    const DecodingGraph verified = build(hyper, HyperedgePolicy::BestEffortVerified);
    // The answer is n_qubits = 4 zero bytes, because the verified path finds no GF(2) solution.
    EXPECT_EQ(uf_decode(verified, Bytes{1, 0, 1}), (Bytes{0, 0, 0, 0}));

    // Without verify_checks the kernel's answer stands even when it explains
    // only part of the syndrome: {0, 1} has no path to the boundary.
    const DecodingGraph plain = build({{0, 1}, {0, 1}, {2}}, HyperedgePolicy::Reject);
    ASSERT_FALSE(plain.verify_checks);
    EXPECT_EQ(uf_decode(plain, Bytes{1, 0, 1}), (Bytes{0, 0, 1}));
}

TEST(VerifiedDecode, WholeSyndromeBytesAreCompared) {
    const CheckLists checks{{0, 1}, {1, 2}, {1, 3}};
    const DecodingGraph g = build(checks, HyperedgePolicy::BestEffortVerified);
    // Bit 0 of [0, 0, 3] is [0, 0, 1], which the kernel explains by qubit 3
    // alone; the byte 3 still forces the repair, which solves with bit 0.
    EXPECT_EQ(uf_decode(g, Bytes{0, 0, 1}), (Bytes{0, 0, 0, 1}));
    // Under the verified path the whole byte 3 is compared against the reproduced syndrome bit, so
    // the mismatch triggers gf2_solve on the bit-0 syndrome.
    const Bytes repaired = uf_decode(g, Bytes{0, 0, 3});
    EXPECT_EQ(repaired, (Bytes{1, 1, 1, 0}));
    EXPECT_EQ(repaired, *gf2_solve(checks, 4, Bytes{0, 0, 1}));

    // Graphs without verify_checks read only bit 0.
    const DecodingGraph rep = build({{0, 1}, {1, 2}}, HyperedgePolicy::Reject);
    // Bits 0 of [3, 2] are [1, 0]; check 0 reaches the boundary through qubit 0 alone, giving [1,
    // 0, 0].
    EXPECT_EQ(uf_decode(rep, Bytes{3, 2}), (Bytes{1, 0, 0}));
}

// 800 random codes with 4 shots each; every third code also gets random edge weights, so the
// weighted kernel is covered as well.
TEST(VerifiedDecode, RandomHyperedgeCodes) {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 800; ++trial) {
        const CheckLists checks = testing::random_code(rng, 8, 14, 5);
        DecodingGraph g = build(checks, HyperedgePolicy::BestEffortVerified);
        if (trial % 3 == 0) {
            ASSERT_TRUE(set_graph_edge_weights(g, testing::random_weights(rng, g.n_qubits)).ok());
        }
        for (int shot = 0; shot < 4; ++shot) {
            const Bytes syndrome = testing::random_syndrome(rng, checks.size());
            const Bytes x = uf_decode(g, syndrome);
            // gf2_solve's result is present only when the syndrome is solvable; unsolvable shots
            // on graphs without verify_checks are left unchecked.
            if (gf2_solve(checks, g.n_qubits, syndrome)) {
                ASSERT_EQ(testing::syndrome_of(checks, x), syndrome) << trial;
            } else if (g.verify_checks) {
                ASSERT_EQ(x, Bytes(g.n_qubits, 0)) << trial;
            }
        }
    }
}

TEST(DecodeEntries, CheckedLengths) {
    const DecodingGraph g = build({{0, 1}, {1, 2}}, HyperedgePolicy::Reject);
    // Prefilled with 7 so that the test can show the failing call leaves the buffer untouched.
    Bytes out(3, 7);
    auto s = uf_decode_into_checked(g, Bytes{1}, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Syndrome length 1 must match n_checks 2");
    EXPECT_EQ(out, (Bytes{7, 7, 7}));
    Bytes wide(4, 7);
    s = uf_decode_into_checked(g, Bytes{1, 0}, wide);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Correction buffer length 4 must match n_qubits 3");
    EXPECT_EQ(wide, (Bytes{7, 7, 7, 7}));
    ASSERT_TRUE(uf_decode_into_checked(g, Bytes{1, 0}, out).ok());
    // Syndrome [1, 0]: check 0 reaches the boundary through qubit 0's edge.
    EXPECT_EQ(out, (Bytes{1, 0, 0}));

    // Unchecked entries answer a wrong length with zeros.
    EXPECT_EQ(uf_decode(g, Bytes{1}), (Bytes{0, 0, 0}));
    // Three syndrome bytes against two checks still succeeds, but gives n_qubits zeros.
    EXPECT_EQ(fast_decode(g, Bytes{1, 1, 1}).value(), (Bytes{0, 0, 0}));
}

// Single decodes borrow the thread's warm record, which moves from graph to
// graph (smaller after larger, weighted after unweighted): every correction
// equals that of a fresh record.
TEST(DecodeEntries, WarmThreadRecordGivesFreshResults) {
    std::mt19937_64 rng(77);
    std::vector<DecodingGraph> graphs;
    graphs.push_back(build(testing::planar_checks(9), HyperedgePolicy::Reject));
    graphs.push_back(build(testing::repetition_checks(5), HyperedgePolicy::Reject));
    for (int i = 0; i < 4; ++i)
        graphs.push_back(build(testing::random_code(rng, 30, 40, 4), HyperedgePolicy::BestEffortVerified));
    // 85 must equal this code's n_qubits, because set_graph_edge_weights rejects any length
    // mismatch and the ASSERT below would stop the test.
    auto weighted = build_uf_decoder(testing::planar_checks(7), std::nullopt, HyperedgePolicy::Reject,
                                     testing::random_weights(rng, 85));
    ASSERT_TRUE(weighted.ok());
    graphs.push_back(std::move(*weighted));
    for (int rep = 0; rep < 300; ++rep) {
        // Graphs are picked at random, so the thread's record is reused after graphs of every size
        // and weighting.
        const DecodingGraph& g = graphs[rng() % graphs.size()];
        const Bytes s = testing::random_syndrome(rng, g.n_checks, rep % 2 ? 10 : 40);
        Bytes fresh(g.n_qubits);
        // A fresh UfScratch for each repetition gives the reference correction.
        UfScratch scratch;
        decode_into_verified(g, s, scratch, fresh);
        EXPECT_EQ(uf_decode(g, s), fresh) << rep;
        Bytes into(g.n_qubits, 7);
        ASSERT_TRUE(uf_decode_into_checked(g, s, into).ok());
        EXPECT_EQ(into, fresh) << rep;
    }
}

TEST(DecodeEntries, ThreadScratchIsExclusive) {
    const DecodingGraph g = build({{0, 1}, {1, 2}}, HyperedgePolicy::Reject);
    {
        // While held is alive, the thread's record is lent: a second lease is empty and
        // fast_decode fails.
        auto held = thread_uf_scratch();
        ASSERT_TRUE(held);
        EXPECT_FALSE(thread_uf_scratch());
        auto r = fast_decode(g, Bytes{1, 0});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kThreadScratchBorrowed);
    }
    // Once the lease is out of scope, the record is free again; syndrome [0, 1] is explained by
    // qubit 2's boundary edge.
    auto r = fast_decode(g, Bytes{0, 1});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (Bytes{0, 0, 1}));
    EXPECT_TRUE(thread_uf_scratch());
}

TEST(DecodeEntries, UnallocatableCorrection) {
    // The build succeeds because its memory follows the lists; only the decode, which allocates
    // n_qubits bytes, throws.
    auto g = new_fast_uf_decoder({{0, 1}}, UINT64_MAX, HyperedgePolicy::Reject);
    ASSERT_TRUE(g.ok());
    EXPECT_THROW(uf_decode(*g, Bytes{1}), std::bad_alloc);
    EXPECT_THROW((void)fast_decode(*g, Bytes{1}), std::bad_alloc);
}

}  // namespace
}  // namespace velmor
