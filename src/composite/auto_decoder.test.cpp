/*
 * Tests the automatic decoder on small generated codes. It checks which backend the rule picks and
 * what it stores, the order of the strided contract's messages, and that strided, compact and
 * single-shot decodes agree while short or malformed buffers are refused.
 */
#include "composite/auto_decoder.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "core/test_codes.h"

namespace velmor {
namespace {

using Kind = AutoBackend::Kind;

// The defaults give a single-shot batch and 1% noise, so distance and the qLDPC flag steer the
// rule.
AutoDecoderCore build(CheckLists checks, uint64_t distance, uint64_t batch_size = 1, double noise = 0.01,
                      bool qldpc = false) {
    auto r = build_auto_decoder(std::move(checks), std::nullopt, distance, batch_size, noise, qldpc);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return std::move(r).value();
}

TEST(AutoDecoder, StoredFieldsAndNames) {
    // Distance 4 skips the lookup-table rule, which needs distance 3 or less, and with noise 0.01
    // under 0.05 it lands on Blossom. The seven-qubit repetition code has six checks.
    auto core = build(testing::repetition_checks(7), 4);
    EXPECT_EQ(core.backend.kind, Kind::Blossom);
    EXPECT_EQ(core.backend_name(), "Blossom");
    EXPECT_EQ(core.distance, 4u);
    EXPECT_EQ(core.n_checks, 6u);
    EXPECT_EQ(core.n_qubits, 7u);
    EXPECT_FALSE(core.is_qldpc);
    const std::pair<Kind, const char*> names[] = {
        {Kind::FastUnionFind, "FastUnionFind"}, {Kind::Blossom, "Blossom"},     {Kind::SparseBlossom, "SparseBlossom"},
        {Kind::BpOsd, "BP-OSD"},                {Kind::LookupTable, "LookupTable"}, {Kind::CPUBatch, "CPUBatch"}};
    for (auto [kind, name] : names) EXPECT_EQ(auto_backend_name(kind), name);
    // Noise 0.0 is below the 1e-6 floor, so BP-OSD stores 1e-6.
    auto qldpc = build(testing::repetition_checks(7), 4, 1, 0.0, true);
    EXPECT_EQ(std::get<BpOsdCore>(qldpc.backend.decoder).error_rate, 1e-6);
    EXPECT_TRUE(qldpc.is_qldpc);
}

// Each row also breaks every later rule.
TEST(AutoDecoder, StridedContractPrecedence) {
    struct Case {
        uint64_t rows, width;
        std::optional<uint64_t> stride;
        uint64_t n_checks;
        uintptr_t address;
        bool require_alignment;
        const char* message;  // nullptr: accepted
    };
    // 0x1040 is a multiple of 64, so the fourth case passes the base check and fails only on its
    // 40-byte stride.
    const Case cases[] = {
        {8, 30, 48, 40, 8, true, "stride 48 must equal the array's row width 30"},
        {8, 30, std::nullopt, 40, 8, true, "stride 30 is smaller than n_checks 40"},
        {8, 40, 40, 40, 0x1008, true,
         "require_alignment: buffer starts at a 8-byte boundary, not 64. Allocate with aligned_syndrome_buffer(), or "
         "pass require_alignment=False (unaligned input decodes correctly)."},
        {8, 40, 40, 40, 0x1040, true,
         "require_alignment: stride 40 is not a multiple of 64, so only every 64th row would start aligned. Use "
         "aligned_syndrome_buffer(8, 40) for a padded stride."},
        {8, 40, 40, 40, 0x1008, false, nullptr},
        {0, 128, std::nullopt, 40, 0, true, nullptr},  // a null address counts as aligned
        {3, 64, 64, 40, 0x1040, true, nullptr},
    };
    for (const Case& c : cases) {
        auto r = auto_strided_contract(c.rows, c.width, c.stride, c.n_checks, c.address, c.require_alignment);
        if (c.message) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.message);
        } else {
            ASSERT_TRUE(r) << r.error();
            // An accepted contract returns the width, which every accepted case here also gives or
            // defaults as the stride.
            EXPECT_EQ(*r, c.width);
        }
    }
}

TEST(AutoDecoder, BatchesCheckTheirBuffersAndReadOnlyTheSyndromeBytes) {
    // Distance 9 is past the Blossom and lookup-table limits but within 12, so union-find is
    // chosen.
    auto core = build(testing::planar_checks(5), 9);
    ASSERT_EQ(core.backend.kind, Kind::FastUnionFind);
    const size_t n_checks = core.n_checks, stride = 64, rows = 30;
    std::mt19937_64 rng(3);
    std::vector<uint8_t> padded(rows * stride), compact;
    // About one byte in nine is set, giving sparse random syndromes from a fixed seed.
    for (auto& b : padded) b = rng() % 9 == 0;
    for (size_t r = 0; r < rows; ++r)
        compact.insert(compact.end(), padded.begin() + r * stride, padded.begin() + r * stride + n_checks);
    const auto expect = auto_decode_batch(core, compact, rows);
    EXPECT_EQ(auto_decode_batch_strided(core, padded, rows, stride), expect);
    // The last row needs only its syndrome bytes.
    EXPECT_EQ(auto_decode_batch_strided(core, std::span(padded).first((rows - 1) * stride + n_checks), rows, stride),
              expect);
    // Each single-shot correction must equal its row of the batch result, n_qubits bytes per row.
    for (size_t r = 0; r < rows; ++r) {
        auto single = auto_decode(core, std::span(compact).subspan(r * n_checks, n_checks));
        ASSERT_TRUE(single);
        EXPECT_EQ(*single, std::vector<uint8_t>(expect.begin() + r * core.n_qubits,
                                                 expect.begin() + (r + 1) * core.n_qubits));
    }
    EXPECT_THROW(auto_decode_batch(core, std::span(compact).first(compact.size() - 1), rows), std::invalid_argument);
    // One more row than the buffer holds needs rows x 64 + n_checks bytes, past the padded
    // buffer's rows x 64.
    EXPECT_THROW(auto_decode_batch_strided(core, padded, rows + 1, stride), std::invalid_argument);
    EXPECT_THROW(auto_decode_batch_strided(core, padded, rows, n_checks - 1), std::invalid_argument);
    // UINT64_MAX rows ask for far more bytes than compact holds, so the batch throws before
    // decoding.
    EXPECT_THROW(auto_decode_batch(core, compact, UINT64_MAX), std::invalid_argument);
    // Zero shots with an empty span pass the length check and return nothing.
    EXPECT_TRUE(auto_decode_batch(core, {}, 0).empty());
    auto wrong = auto_decode(core, std::vector<uint8_t>(n_checks + 1));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), auto_length_message(n_checks + 1, n_checks));
}

}  // namespace
}  // namespace velmor
