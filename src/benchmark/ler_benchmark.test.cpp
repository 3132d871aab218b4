/*
 * Tests that follow the benchmark's data path: the generator's keystream and key reading, the
 * threshold rule that turns draws into qubit errors, the builders' checks and masks, the
 * logical-flip test, the case table, pinned blossom counts, whole rows for the two cheapest cases,
 * the JSON layout of a row, and cooperative stopping. Several tests replay a fresh generator with
 * the same key to show that sampling uses exactly one draw per qubit, in qubit order, which is
 * what lets every decoder see the same errors.
 */
#include "benchmark/ler_benchmark.h"

#include <gtest/gtest.h>

#include <string>

#include "common/stop.h"

namespace velmor {
namespace {

// ChaCha12, all-zero key and nonce, block 0: the published reference
// keystream for 12 rounds.
constexpr uint8_t kZeroKeyBlock0[64] = {
    0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53, 0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5,
    0x04, 0x29, 0xc3, 0xbb, 0x49, 0xe0, 0x74, 0x14, 0x7e, 0x00, 0x89, 0xa5, 0x2e, 0xae, 0x15, 0x5f,
    0x05, 0x64, 0xf8, 0x79, 0xd2, 0x7a, 0xe3, 0xc0, 0x2c, 0xe8, 0x28, 0x34, 0xac, 0xfa, 0x8c, 0x79,
    0x3a, 0x62, 0x9f, 0x2c, 0xa0, 0xde, 0x69, 0x19, 0x61, 0x0b, 0xe8, 0x2f, 0x41, 0x13, 0x26, 0xbe,
};

// Reads eight bytes as a little-endian word: the loop shifts in p[7] first and p[0] last, so p[0]
// ends up as the low byte, matching how next_u64 is expected to consume the keystream.
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Block 0 must equal the stored keystream byte for byte, and next_u64 must then walk through it
// eight bytes at a time.
TEST(ChaCha12, ZeroKeyMatchesTheReferenceKeystream) {
    ChaCha12 rng(std::array<uint8_t, 32>{});
    const auto block = rng.block(0);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()),
              std::vector<uint8_t>(std::begin(kZeroKeyBlock0), std::end(kZeroKeyBlock0)));
    EXPECT_EQ(rng.next_u64(), 0x53f955076a9af49bULL);
    EXPECT_EQ(rng.next_u64(), 0xd583265f12ce1f81ULL);
    EXPECT_EQ(le64(kZeroKeyBlock0), 0x53f955076a9af49bULL);
    // Draws 2..7 finish block 0; draw 8 is the first word pair of block 1.
    for (int i = 2; i < 8; ++i) EXPECT_EQ(rng.next_u64(), le64(kZeroKeyBlock0 + 8 * i)) << i;
    // Requesting block 1 directly is not counted as a draw: eight draws here plus one after it
    // give draws() == 9.
    const auto block1 = rng.block(1);
    EXPECT_EQ(rng.next_u64(), le64(block1.data()));
    EXPECT_EQ(rng.draws(), 9u);
    EXPECT_NE(block1, block);
}

// Setting the same byte value at position 0 or at position 3 of the key must give different
// blocks, and either must differ from the block of the default key.
TEST(ChaCha12, KeyIsReadAsLittleEndianWords) {
    std::array<uint8_t, 32> key{};
    key[0] = 1;  // word 0 = 1
    std::array<uint8_t, 32> key_hi{};
    key_hi[3] = 1;  // word 0 = 1 << 24
    EXPECT_NE(ChaCha12(key).block(0), ChaCha12(key_hi).block(0));
    EXPECT_NE(ChaCha12(key).block(0), ChaCha12(std::array<uint8_t, 32>{}).block(0));
}

TEST(LerSampling, ThresholdRule) {
    // 0.5 gives 2^63 and 0.25 gives 2^62; 1.0 saturates to UINT64_MAX because 2^64 does not fit.
    EXPECT_EQ(ler_threshold(0.0), 0u);
    EXPECT_EQ(ler_threshold(0.5), uint64_t{1} << 63);
    EXPECT_EQ(ler_threshold(0.25), uint64_t{1} << 62);
    EXPECT_EQ(ler_threshold(1.0), UINT64_MAX);
    EXPECT_EQ(ler_threshold(0.01), 184467440737095520u);  // floor(0.01 * 2^64) in doubles

    // Filled with 7 so the test shows that p = 0 overwrites every byte with 0 rather than leaving
    // it unchanged.
    std::vector<uint8_t> err(9, 7);
    ChaCha12 rng(kLerKey);
    sample_ler_errors(rng, 0.0, err);
    EXPECT_EQ(err, std::vector<uint8_t>(9, 0));
    EXPECT_EQ(rng.draws(), 0u);
    sample_ler_errors(rng, 1.0, err);
    EXPECT_EQ(err, std::vector<uint8_t>(9, 1));
    EXPECT_EQ(rng.draws(), 0u);

    // Otherwise one draw per qubit, in order, compared with the threshold.
    sample_ler_errors(rng, 0.5, err);
    EXPECT_EQ(rng.draws(), 9u);
    // The p = 0 and p = 1 calls used no draws, so the p = 0.5 shot consumed draws 0 to 8 of this
    // key, which a fresh generator reproduces.
    ChaCha12 replay(kLerKey);
    for (size_t q = 0; q < 9; ++q) EXPECT_EQ(err[q], replay.next_u64() < (uint64_t{1} << 63) ? 1 : 0) << q;
}

// Exact check lists pin each builder's qubit numbering and check order, so a change in layout
// shows here before it shifts the pinned error counts.
TEST(LerCodes, BuildersOnSmallDistances) {
    const LerCode rot = build_rotated_surface_code(3);
    EXPECT_EQ(rot.n_qubits, 9u);
    EXPECT_EQ(rot.checks, CheckLists({{0, 1, 3, 4}, {4, 5, 7, 8}, {1, 2}, {7, 8},  // type B
                                      {1, 2, 4, 5}, {3, 4, 6, 7}, {0, 1}, {6, 7}}));  // type A
    EXPECT_EQ(rot.logical_mask, std::vector<uint8_t>({1, 1, 1, 0, 0, 0, 0, 0, 0}));

    const LerCode unrot2 = build_unrotated_surface_code(2);
    EXPECT_EQ(unrot2.n_qubits, 5u);
    EXPECT_EQ(unrot2.checks, CheckLists({{0, 1, 2, 3}, {2, 3}}));
    const LerCode unrot = build_unrotated_surface_code(3);
    EXPECT_EQ(unrot.n_qubits, 13u);
    EXPECT_EQ(unrot.checks, CheckLists({{0, 1, 3, 5}, {1, 2, 4, 6}, {3, 4, 5, 8}, {4, 6, 9},
                                        {5, 6, 8, 10}, {6, 7, 9, 11}, {8, 9, 10}, {9, 11}}));
    EXPECT_EQ(unrot.logical_mask, std::vector<uint8_t>({1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    const LerCode toric = build_toric_code(2);
    EXPECT_EQ(toric.n_qubits, 8u);
    EXPECT_EQ(toric.checks, CheckLists({{1, 0, 6, 4}, {0, 1, 7, 5}, {3, 2, 4, 6}, {2, 3, 5, 7},     // stars
                                        {0, 2, 4, 5}, {1, 3, 5, 4}, {2, 0, 6, 7}, {3, 1, 7, 6}}));  // plaquettes
    EXPECT_EQ(toric.logical_mask, std::vector<uint8_t>({1, 0, 1, 0, 0, 0, 0, 0}));

    const LerCode colour = build_colour_code();
    EXPECT_EQ(colour.n_qubits, 7u);
    EXPECT_EQ(colour.checks, CheckLists({{3, 4, 5, 6}, {1, 2, 5, 6}, {0, 2, 4, 6}}));
    EXPECT_EQ(colour.logical_mask, std::vector<uint8_t>({1, 1, 1, 0, 0, 0, 0}));
}

// A rotated code of distance d gives d*d qubits and d*d - 1 checks (25 and 24 for d = 5), while
// the unrotated d = 5 code gives 41 qubits and 32 checks; every check entry must also be a valid
// qubit index.
TEST(LerCodes, SizesOfTheCaseCodes) {
    struct Case { LerCodeKind kind; uint32_t d; size_t checks; uint64_t qubits; };
    for (Case c : std::vector<Case>{{LerCodeKind::RotatedSurface, 5, 24, 25},
                                    {LerCodeKind::RotatedSurface, 13, 168, 169},
                                    {LerCodeKind::UnrotatedSurface, 5, 32, 41},
                                    {LerCodeKind::Toric, 5, 50, 50},
                                    {LerCodeKind::Colour, 3, 3, 7}}) {
        const LerCode code = build_ler_code(c.kind, c.d);
        EXPECT_EQ(code.checks.size(), c.checks);
        EXPECT_EQ(code.n_qubits, c.qubits);
        EXPECT_EQ(code.logical_mask.size(), c.qubits);
        for (const Check& check : code.checks)
            for (uint32_t q : check) EXPECT_LT(q, c.qubits);
    }
}

TEST(LerLogical, FlipCountsOddDifferencesOnTheMask) {
    const std::vector<uint8_t> mask = {1, 1, 1, 0};
    struct Case { std::vector<uint8_t> correction, error; bool flip; };
    // Only an odd number of differences on the mask counts: one difference flips, two cancel, and
    // a difference at an unmasked position is ignored.
    for (const Case& c : std::vector<Case>{
             {{0, 0, 0, 0}, {0, 0, 0, 0}, false},
             {{1, 0, 0, 0}, {0, 0, 0, 0}, true},
             {{1, 1, 0, 0}, {0, 0, 0, 0}, false},
             {{0, 0, 0, 1}, {0, 0, 0, 0}, false},      // off the mask
             {{1, 0, 0, 0}, {0, 1, 0, 0}, false},      // two differences
             {{1, 1, 1, 0}, {0, 0, 0, 0}, true},
             {{0, 0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}, false},  // positions past n ignored
             {{1}, {0, 1, 1, 0}, true},                     // short correction: only position 0
         })
        EXPECT_EQ(is_logical_flip(c.correction, c.error, mask, 4), c.flip);
    // The smallest of correction, n and mask bounds the test.
    const std::vector<uint8_t> late = {0, 0, 1}, none = {0, 0, 0};
    // With n = 2 only positions 0 and 1 are compared, and both agree, so the difference at
    // position 2 is never seen.
    EXPECT_FALSE(is_logical_flip(late, none, mask, 2));
}

TEST(LerSuite, CaseTableInOrder) {
    const auto& cases = ler_cases();
    const char* names[] = {"Rotated Surface d=5, p=0.01",  "Rotated Surface d=7, p=0.005",
                           "Rotated Surface d=9, p=0.003", "Empty syndrome (d=5)",
                           "High noise p=0.04 (d=5)",      "Large code d=13, p=0.006",
                           "Toric d=5, p=0.01",            "Unrotated Surface d=5, p=0.01",
                           "Color code d=3 (Steane [[7,1,3]]), p=0.01"};
    uint64_t shots = 0;
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(std::string(cases[i].name), names[i]);
        shots += cases[i].shots;
    }
    // The shots of all nine cases must add up to 61000, so a changed shot count in any single case
    // shows here.
    EXPECT_EQ(shots, 61000u);
}

// The blossom decoder's logical errors under the fixed key, pinned so that a
// change to the generator, the builders, the sampling or the decoder shows.
TEST(LerSuite, PinnedBlossomErrors) {
    // Case 3, the empty-syndrome case, pins 0 errors; the others pin nonzero counts under the
    // fixed key.
    const uint64_t pinned[9] = {109, 49, 28, 0, 437, 34, 233, 106, 60};
    for (size_t i = 0; i < 9; ++i) {
        const LerCase& c = ler_cases()[i];
        const LerCode code = build_ler_code(c.kind, c.distance);
        EXPECT_EQ(count_blossom_logical_errors(c, code), pinned[i]) << c.name;
    }
}

// The two cheapest cases end to end: both decoders, training only with noise,
// the same row from run to run.
TEST(LerSuite, SmallCasesRunBothDecodersDeterministically) {
    const LerCase& empty = ler_cases()[3];
    // The empty-syndrome case must give zero errors and zero rates for both decoders.
    const LerRow row = run_ler_case(empty);
    EXPECT_EQ(row.name, "Empty syndrome (d=5)");
    EXPECT_EQ(row.shots, 1000u);
    EXPECT_EQ(row.velmor_errors, 0u);
    EXPECT_EQ(row.blossom_errors, 0u);
    EXPECT_EQ(row.velmor_ler, 0.0);
    EXPECT_EQ(row.blossom_ler, 0.0);

    const LerCase& steane = ler_cases()[8];
    // Running the same case twice must give the same hybrid count, so training and decoding depend
    // only on the fixed key.
    const LerRow first = run_ler_case(steane), second = run_ler_case(steane);
    EXPECT_EQ(first.blossom_errors, 60u);
    EXPECT_EQ(first.velmor_errors, second.velmor_errors);
    // The rate is the error count divided by the case's 5000 shots, computed in double.
    EXPECT_EQ(first.velmor_ler, static_cast<double>(first.velmor_errors) / 5000);
    EXPECT_EQ(first.blossom_ler, 60.0 / 5000);
    // Comparing the printed rows also covers the rates and every other field, not just the counts.
    EXPECT_EQ(pretty_report(ler_row_json(first)), pretty_report(ler_row_json(second)));
}

TEST(LerSuite, RowPrintsItsFieldsInRecordOrder) {
    LerRow row;
    row.name = "Empty syndrome (d=5)";
    row.distance = 5;
    row.shots = 1000;
    // A default row prints phys_error and both rates as 0.0 rather than 0, and the fields appear
    // in the order they are declared.
    EXPECT_EQ(pretty_report(ler_rows_json({row})),
              "[\n"
              "  {\n"
              "    \"name\": \"Empty syndrome (d=5)\",\n"
              "    \"distance\": 5,\n"
              "    \"phys_error\": 0.0,\n"
              "    \"shots\": 1000,\n"
              "    \"velmor_ler\": 0.0,\n"
              "    \"blossom_ler\": 0.0,\n"
              "    \"velmor_errors\": 0,\n"
              "    \"blossom_errors\": 0,\n"
              "    \"noise_model\": \"code_capacity\"\n"
              "  }\n"
              "]");
}

// The shots of a case answer to the StopScope of their thread (the Python
// binding polls for signals there).
TEST(LerSuite, ShotsStopWhenTheScopeAsks) {
    const LerCase& c = ler_cases()[0];
    const LerCode code = build_ler_code(c.kind, c.distance);
    uint64_t decodes = 0;
    // The stop predicate turns true after 300 decodes; the stub decoder always returns an all-zero
    // correction.
    StopScope scope([&] { return decodes >= 300; });
    EXPECT_THROW((void)count_logical_errors(c, code,
                                            [&](std::span<const uint8_t>) {
                                                ++decodes;
                                                return std::vector<uint8_t>(code.n_qubits, 0);
                                            }),
                 StopRequested);
    // At least 300 decodes but fewer than all shots: the stop is noticed between shots, not
    // necessarily right after shot 300.
    EXPECT_GE(decodes, 300u);
    EXPECT_LT(decodes, c.shots);
}

}  // namespace
}  // namespace velmor
