/*
 * Tests stage-choice parsing, construction of the two-stage core and its decode. Parsing is
 * checked against a table of accepted and refused texts, including normalisation and parameter
 * fallbacks. Construction is checked for its Z-check index on a five-qubit code, for its failure
 * order and messages, and for refusing huge qubit counts before allocating. Decoding is checked by
 * tracing one shot through both stages and by comparing a batch with two decoders built and
 * composed by hand.
 */
#include "composite/two_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "bp/bp_osd.h"
#include "common/largest_request.test.h"
#include "core/test_codes.h"
#include "matching/blossom.h"

namespace velmor {
namespace {

using Kind = StageChoice::Kind;

// Each row gives the text, then the expected kind, error rate and order. The rate and order keep
// their defaults of 0.05 and 0 unless a BP-OSD field parses.
TEST(StageChoice, ParsesTheTable) {
    struct Case {
        const char* text;
        Kind kind;
        double error_rate;
        uint64_t osd_order;
    };
    // "bposd:abc:+3" shows that the fields fall back independently: the rate stays 0.05 while "+3"
    // still parses to 3. "bposd:0.1: 3" gives 0 because a space is not a digit.
    const Case cases[] = {
        {"blossom", Kind::Blossom, 0.05, 0},
        {"blossom:7", Kind::Blossom, 0.05, 0},  // parameters of other kinds are ignored
        {"Sparse-Blossom", Kind::SparseBlossom, 0.05, 0},
        {"SPARSE_BLOSSOM", Kind::SparseBlossom, 0.05, 0},
        {"sparseblossom:x:y:z", Kind::SparseBlossom, 0.05, 0},
        {"uf", Kind::UnionFind, 0.05, 0},
        {"UnionFind", Kind::UnionFind, 0.05, 0},
        {"bposd", Kind::BpOsd, 0.05, 0},
        {"bp-osd", Kind::BpOsd, 0.05, 0},
        {"relay:0.2", Kind::BpOsd, 0.2, 0},
        {"bposd:0.01:2", Kind::BpOsd, 0.01, 2},
        {"bposd:abc:+3", Kind::BpOsd, 0.05, 3},
        {"bposd:0.01:-1", Kind::BpOsd, 0.01, 0},
        {"bposd:1e-3", Kind::BpOsd, 0.05, 0},  // its minus sign became an underscore
        {"bposd:1E3", Kind::BpOsd, 1000.0, 0},
        {"bposd:+.5:", Kind::BpOsd, 0.5, 0},
        {"bposd:0.1:+", Kind::BpOsd, 0.1, 0},
        {"bposd:0.1:++3", Kind::BpOsd, 0.1, 0},
        {"bposd:0.1: 3", Kind::BpOsd, 0.1, 0},
        {"bposd:0.1:18446744073709551615", Kind::BpOsd, 0.1, UINT64_MAX},
        {"bposd:0.1:18446744073709551616", Kind::BpOsd, 0.1, 0},
        {"bposd:0.1:3:4", Kind::BpOsd, 0.1, 0},  // the third field keeps further colons
        {"bposd::7", Kind::BpOsd, 0.05, 7},
    };
    for (const Case& c : cases) {
        auto choice = parse_stage_choice(c.text);
        ASSERT_TRUE(choice) << c.text;
        EXPECT_EQ(choice->kind, c.kind) << c.text;
        EXPECT_EQ(choice->error_rate, c.error_rate) << c.text;
        EXPECT_EQ(choice->osd_order, c.osd_order) << c.text;
    }
    // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ would
    // fail on it.
    auto nan_rate = parse_stage_choice("bposd:NaN");
    ASSERT_TRUE(nan_rate);
    EXPECT_TRUE(std::isnan(nan_rate->error_rate));
}

TEST(StageChoice, RefusesOtherNames) {
    // The second item of each pair is the name that the message shows after rewriting: case folded
    // and '-' turned into '_', but spaces kept and later fields dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"matching", "matching"}, {"MATCHING", "matching"}, {"", ""},
        {"blossom-x:1", "blossom_x"}, {" blossom", " blossom"}, {"uf_:1:2", "uf_"},
    };
    for (auto [text, shown] : cases) {
        auto choice = parse_stage_choice(text);
        ASSERT_FALSE(choice) << text;
        EXPECT_EQ(choice.error(), std::string("unknown stage decoder: ") + shown +
                                    ". Use blossom, sparse_blossom, unionfind, or bposd");
    }
}

// X checks [0,1] [1,2]; Z checks [0,1,2,3] [2,3] [4]: qubit 2 lies in two Z
// checks, qubit 0 in one, qubit 4 in a Z check only.
CheckLists small_code() { return {{0, 1}, {1, 2}, {0, 1, 2, 3}, {2, 3}, {4}}; }
// The first two checks are X (type 1) and the last three are Z.
const std::vector<uint8_t> kSmallTypes{1, 1, 0, 0, 0};

// One large index (or n_qubits) implies per-qubit arrays larger than the
// machine: refused before any of them is requested, whichever the stages.
TEST(TwoStage, SizesBeyondTheMachineAreRefusedBeforeAllocating) {
    // The largest index, 4294967294, makes the settled count 4294967295. At two 8-byte entries per
    // qubit, that is about 64 GiB of offsets and cursors.
    const CheckLists checks = {{0, 4294967294u}, {0, 1}};
    const uint8_t types[] = {1, 0};
    // Runs only where that request exceeds physical memory; on larger machines the test checks
    // nothing.
    if (uint64_t{4294967295u} * 16 > testing::physical_memory_bytes()) {
        for (const char* stage : {"blossom", "unionfind", "bposd", "sparse_blossom"}) {
            SCOPED_TRACE(stage);
            testing::expect_refused_before_allocating(
                [&] { (void)build_two_stage_decoder(checks, types, std::nullopt, stage, stage); });
        }
    }
}

TEST(TwoStage, ConstructionOrderAndMessages) {
    const auto checks = small_code();
    auto ok = build_two_stage_decoder(checks, kSmallTypes, std::nullopt, "blossom", "uf");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->n_qubits, 5u);
    EXPECT_EQ(ok->n_x, 2u);
    EXPECT_EQ(ok->n_z, 3u);
    // The offsets are prefix sums of each qubit's Z-check count (1,1,2,2,1). The positions list
    // the Z checks that hold each qubit, for example 0,1 for qubit 2 and 2 for qubit 4.
    const std::vector<uint64_t> offsets{0, 1, 2, 4, 6, 7};
    const std::vector<uint32_t> positions{0, 0, 0, 1, 0, 1, 2};
    EXPECT_EQ(ok->z_offsets, offsets);
    EXPECT_EQ(ok->z_positions, positions);

    struct Case {
        CheckLists checks;
        std::vector<uint8_t> types;
        std::optional<uint64_t> n_qubits;
        const char* x;
        const char* z;
        const char* message;
    };
    // Rows go from the earliest rule to the latest. Because each row also breaks every later rule,
    // a match proves that its rule is checked first: choices, then lengths, then the X/Z split,
    // then the X stage, then the Z stage.
    const Case cases[] = {
        // Each row also breaks every later rule.
        {{}, {1}, 2, "bad", "worse", "unknown stage decoder: bad. Use blossom, sparse_blossom, unionfind, or bposd"},
        {{}, {1}, 2, "uf", "worse", "unknown stage decoder: worse. Use blossom, sparse_blossom, unionfind, or bposd"},
        {{}, {1}, 2, "uf", "uf", "check_types length 1 != check_to_qubits length 0"},
        {{}, {}, 2, "uf", "uf", "TwoStageDecoder needs both X and Z checks"},
        {{{0, 1}, {1, 2}}, {1, 1}, 2, "uf", "uf", "TwoStageDecoder needs both X and Z checks"},
        {{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {5}}, {1, 1, 1, 0, 0}, 6, "uf", "bposd:x",
         "UnionFind stage: UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of "
         "weight ≤ 2.\nQubit 0 participates in 3 checks (hyperedge).\nUse BlossomDecoder, SparseBlossomDecoder, or "
         "BPOSDDecoder instead, or opt into HyperedgePolicy::BestEffortVerified.\n(Codes from "
         "generate_surface_code_checks() contain weight-4 checks)"},
        {{{0, 1}, {1, 2, 3}, {2, 5}}, {1, 0, 0}, 3, "blossom", "uf", "UnionFind stage: Qubit index 5 >= n_qubits 3"},
        {{{0, 1}, {1, 2, 3}, {2, 5}}, {1, 0, 0}, 3, "blossom", "bposd",
         "qubit index 5 >= n_qubits 3 (largest allowed index is 2)"},
        {{{0, 1}, {}, {2}}, {1, 0, 0}, std::nullopt, "sparse_blossom", "unionfind",
         "UnionFind stage: All checks must be non-empty"},
    };
    // In the hyperedge row, "bposd:x" parses with its rate falling back to 0.05, so the failure
    // comes from the UnionFind X stage. In the index rows, blossom accepts the X check, and the Z
    // stage's message is returned, prefixed only for UnionFind.
    for (const Case& c : cases) {
        auto r = build_two_stage_decoder(c.checks, c.types, c.n_qubits, c.x, c.z);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(TwoStage, StageTwoSeesTheAdjustedSyndrome) {
    // Stage 1 (X checks [0,1] [1,2], blossom) answers defect 1 alone with
    // qubit 2 (to the boundary): Z checks 0 and 1 contain it and flip; with
    // no Z defects given, stage 2 must undo exactly that.
    auto core = build_two_stage_decoder(small_code(), kSmallTypes, std::nullopt, "blossom", "blossom");
    ASSERT_TRUE(core);
    // Only X check 1 is a defect and the Z part is all zero, so every adjusted Z bit comes from
    // stage 1.
    const std::vector<uint8_t> syndrome{0, 1, 0, 0, 0};
    TwoStageScratch scratch;
    std::vector<uint8_t> out(5);
    two_stage_decode_into(*core, syndrome, scratch, out);
    const std::vector<uint8_t> stage1{0, 0, 1, 0, 0};
    // The scratch buffers stay readable after the call, which lets the test inspect each stage.
    EXPECT_EQ(scratch.stage1, stage1);
    const std::vector<uint8_t> adjusted{1, 1, 0};
    EXPECT_EQ(scratch.syndrome, adjusted);
    std::vector<uint8_t> expect(5);
    for (size_t q = 0; q < 5; ++q) expect[q] = scratch.stage1[q] ^ scratch.stage2[q];
    // stage2 is not pinned; only the XOR of the two stages is checked against the output.
    EXPECT_EQ(out, expect);

    // Wrong lengths give zeros.
    std::vector<uint8_t> dirty(5, 9);
    // A 4-byte syndrome is shorter than the 5 checks, so the 5-byte output, prefilled with 9,
    // comes back zeroed.
    two_stage_decode_into(*core, std::vector<uint8_t>(4, 1), scratch, dirty);
    EXPECT_EQ(dirty, std::vector<uint8_t>(5, 0));
    std::vector<uint8_t> short_out(4, 9);
    // A correct syndrome with a 4-byte output also gives zeros, across that short buffer.
    two_stage_decode_into(*core, syndrome, scratch, short_out);
    EXPECT_EQ(short_out, std::vector<uint8_t>(4, 0));
}

// The decode equals the manual composition of two decoders built directly.
TEST(TwoStage, EqualsTheManualComposition) {
    // The same planar check lists serve as both the X and the Z checks, with n given rather than
    // derived.
    const CheckLists x = testing::planar_checks(5);
    CheckLists z = testing::planar_checks(5);
    const uint64_t n = 5 * 5 + 4 * 4;
    CheckLists all = x;
    all.insert(all.end(), z.begin(), z.end());
    std::vector<uint8_t> types(x.size(), 1);
    types.resize(all.size(), 0);
    // The X stage is blossom and the Z stage is BP-OSD with rate 0.02 and order 2, matching the
    // decoders built directly below.
    auto core = build_two_stage_decoder(all, types, n, "blossom", "bposd:0.02:2");
    ASSERT_TRUE(core);
    const auto x_dec = build_blossom_decoder(x, n, std::nullopt).value();
    const auto z_dec = build_bposd_decoder(z, n, BpMethod::exact, 2, 0.02).value();

    // A fixed seed keeps the 50 syndromes reproducible.
    std::mt19937_64 rng(4);
    std::vector<uint8_t> rows;
    const size_t shots = 50;
    for (size_t s = 0; s < shots; ++s) {
        auto syn = testing::random_syndrome(rng, all.size(), 10);
        rows.insert(rows.end(), syn.begin(), syn.end());
    }
    std::vector<uint8_t> out(shots * n);
    two_stage_decode_rows(*core, rows, shots, out);
    for (size_t s = 0; s < shots; ++s) {
        std::span<const uint8_t> syn(rows.data() + s * all.size(), all.size());
        const auto first = blossom_decode(x_dec, x_dec.graph, syn.first(x.size()));
        std::vector<uint8_t> zsyn(syn.begin() + x.size(), syn.end());
        // The expected Z syndrome is adjusted from the check lists directly, independently of the
        // core's offset index.
        for (size_t j = 0; j < z.size(); ++j)
            for (uint32_t q : z[j]) zsyn[j] ^= first[q];
        const auto second = bposd_decode(z_dec, zsyn);
        std::vector<uint8_t> expect(n);
        for (size_t q = 0; q < n; ++q) expect[q] = first[q] ^ second[q];
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + s * n, out.begin() + (s + 1) * n), expect) << s;
    }
    // Asking for one shot more than the buffers hold must throw rather than read past them.
    EXPECT_THROW(two_stage_decode_rows(*core, rows, shots + 1, out), std::invalid_argument);
}

}  // namespace
}  // namespace velmor
