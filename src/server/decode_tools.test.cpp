/*
 * Unit tests for the decoding tools. They include table-driven checks of is_faithful and
 * backend_tier and the exact JSON text of a decode result. End-to-end calls through call_tool show
 * that the size bounds and the argument reads refuse requests in the handlers' order, before any
 * decoder is built.
 */
#include "server/decode_tools.h"

#include <string>

#include <gtest/gtest.h>

#include "server/tools.h"

namespace velmor::server {
namespace {

TEST(IsFaithful, ParityPerCheckAgainstTheLowestSyndromeBit) {
    const CheckLists checks = {{0, 1}, {1, 2}};
    struct Row {
        std::vector<uint8_t> syndrome, correction;
        bool faithful;
    };
    // With checks {0,1} and {1,2}, the correction {0,1,0} gives parity 1 on both checks. The
    // correction {1} gives parity 1 on check 0 and 0 on check 1, since qubits 1 and 2 lie past its
    // end. The correction {1,1,1} gives 0 on both.
    const Row rows[] = {
        {{1, 1}, {0, 1, 0}, true},
        {{1, 0}, {0, 1, 0}, false},
        {{3, 1}, {0, 1, 0}, true},   // only the lowest bit counts
        {{1}, {0, 1, 0}, true},      // checks past the syndrome are not compared
        {{}, {1, 1, 1}, true},
        {{1, 0}, {1}, true},         // indices past the correction are skipped
        {{0, 1}, {1}, false},
        {{0, 0}, {1, 1, 1}, true},
    };
    for (const Row& r : rows) EXPECT_EQ(is_faithful(checks, r.syndrome, r.correction), r.faithful);
    // With no checks there is nothing to compare, whatever the syndrome holds.
    EXPECT_TRUE(is_faithful({}, std::vector<uint8_t>{1}, std::vector<uint8_t>{}));
}

TEST(BackendTier, ByDisplayName) {
    const std::pair<const char*, int> rows[] = {
        {"BPOSD", 1},  {"Blossom", 2},        {"SparseBlossom", 2}, {"Hybrid", 3},      {"Cascade", 3},
        {"HybridCascade", 3}, {"UnionFind", 4}, {"FastUnionFind", 4}, {"LookupTable", 5}, {"Auto", 5},
        {"Streaming", 5}, {"SlidingWindow", 5}, {"bposd", 5},
    };
    for (auto& [name, tier] : rows) EXPECT_EQ(backend_tier(name), tier) << name;
}

TEST(DecodeResult, KeysTypesAndCounts) {
    // Correction {1,0,3} has two odd bytes, so its weight is 2, and syndrome {1,2} has one defect.
    // Check 1 sees 0 XOR 3 = 3 against syndrome 2; the low bits differ, so faithful is false. The
    // expected text lists the keys alphabetically.
    Json r = build_decode_result({1, 0, 3}, {{0, 1}, {1, 2}}, std::vector<uint8_t>{1, 2}, 2.0, "Blossom");
    EXPECT_EQ(dump_compact(r),
              R"({"backend_tier":2,"cache_hit":false,"correction":[1,0,3],"correction_weight":2,)"
              R"("decoder_used":"Blossom","elapsed_ms":2.0,"faithful":false,"n_checks":2,"n_defects":1,"n_qubits":3})");
    // An infinite time is written as null.
    EXPECT_TRUE(build_decode_result({}, {}, {}, std::numeric_limits<double>::infinity(), "X")["elapsed_ms"].is_null());
}

TEST(BatchTools, OutputBoundRefusesBeforeAnythingIsBuilt) {
    // 10^6 rows of 10^6 corrections would be 10^12 bytes.
    Json args = {{"check_to_qubits", Json::array({Json::array({0})})},
                 {"n_qubits", 1000000},
                 {"syndromes_flat", std::vector<int>(1000000, 0)},
                 {"batch_size", 1000000},
                 {"decoder_type", "unionfind"}};
    // The syndrome length matches batch_size × n_checks (10^6 × 1), so the output bound is the
    // first rule both batch tools break.
    const std::string text = "Invalid params: batch_size * n_qubits too large (1000000000000 > 33554432)";
    EXPECT_EQ(call_tool("batch_decode", args).error(), text);
    EXPECT_EQ(call_tool("batch_decode_blossom", args).error(), text);
}

TEST(BpOsdTools, EliminationMatrixBoundRefusesBeforeAnythingIsBuilt) {
    // 199,999 checks of a 200,000-qubit repetition code: 5 GB of dense matrix.
    Json checks = Json::array();
    // n_qubits defaults to the largest index plus one, 200000, and the expected byte count is
    // 199999 × 200000 / 8.
    for (int i = 0; i < 199999; ++i) checks.push_back(Json::array({i, i + 1}));
    std::vector<int> syndrome(199999, 0);
    syndrome[10] = syndrome[11] = 1;
    const std::string text =
        "Invalid params: OSD elimination matrix too large (199999 checks x 200000 qubits = 4999975000 bytes > "
        "268435456)";
    // Every path that reaches an OSD elimination answers with the same text: the explicit BP
    // families, auto with is_qldpc, decode_hyperedge's default, and batch_decode with bposd.
    const struct {
        const char* tool;
        Json args;
    } rows[] = {
        {"decode_syndrome", {{"check_to_qubits", checks}, {"syndrome", syndrome}, {"decoder_type", "bposd"}}},
        {"decode_syndrome", {{"check_to_qubits", checks}, {"syndrome", syndrome}, {"decoder_type", "beliefmatching"}}},
        {"decode_syndrome",
         {{"check_to_qubits", checks}, {"syndrome", syndrome}, {"decoder_type", "auto"}, {"is_qldpc", true}}},
        {"decode_hyperedge", {{"check_to_qubits", checks}, {"syndrome", syndrome}}},
        {"batch_decode",
         {{"check_to_qubits", checks}, {"syndromes_flat", syndrome}, {"batch_size", 1}, {"decoder_type", "bposd"}}},
    };
    for (const auto& row : rows) EXPECT_EQ(call_tool(row.tool, row.args).error(), text) << row.tool;
}

TEST(CallTool, ReadsInTheHandlersOrder) {
    // Each row breaks every later rule too, so only the first failing read may answer.
    const std::pair<const char*, const char*> rows[] = {
        {R"({"n_qubits":2000000,"syndrome":[7],"decoder_type":""})", "decode_syndrome: missing check_to_qubits"},
        {R"({"check_to_qubits":[[0,1]],"n_qubits":2000000,"syndrome":[7],"decoder_type":""})",
         "decode_syndrome: n_qubits too large (2000000 > 1000000)"},
        {R"({"check_to_qubits":[[0,1]],"syndrome":[7,1],"decoder_type":""})",
         "Invalid params: syndrome length 2 != n_checks 1"},
        {R"({"check_to_qubits":[[0,1]],"syndrome":[7],"decoder_type":""})",
         "Invalid params: syndrome must be binary (0/1) \xE2\x80\x94 decode_syndrome: found value 7"},
        {R"({"check_to_qubits":[[0,1]],"syndrome":[1],"decoder_type":"","bp_method":"x"})",
         "Invalid params: decoder_type cannot be empty"},
    };
    // The single-syndrome order is check_to_qubits, n_qubits, syndrome length, syndrome values,
    // then decoder_type. The last row's bp_method is never read, because the empty decoder_type
    // fails first.
    for (auto& [args, text] : rows) EXPECT_EQ(call_tool("decode_syndrome", Json::parse(args)).error(), text) << args;
    const std::pair<const char*, const char*> batch_rows[] = {
        {R"({"check_to_qubits":[[0,1]],"syndromes_flat":[1,300],"batch_size":0})", "Missing or invalid syndromes_flat"},
        {R"({"check_to_qubits":[[0,1]],"syndromes_flat":[1,3],"batch_size":0})",
         "batch_decode: batch_size must be in 1..=1000000"},
        {R"({"check_to_qubits":[[0,1]],"syndromes_flat":[1,3],"batch_size":3,"decoder_type":"x"})",
         "Invalid params: syndromes_flat length 2 != batch_size 3 * n_checks 1"},
        {R"({"check_to_qubits":[[0,1]],"syndromes_flat":[1,3],"batch_size":2,"decoder_type":"x"})",
         "Invalid params: syndromes_flat must be binary (0/1) \xE2\x80\x94 found value 3"},
    };
    // The batch order is syndromes_flat read (300 fails it while 3 passes), batch_size range, flat
    // length, then flat values; the unknown decoder_type "x" is never reached.
    for (auto& [args, text] : batch_rows) EXPECT_EQ(call_tool("batch_decode", Json::parse(args)).error(), text) << args;
    // Families without a batch path, including those the factory would
    // build as Union-Find or cache under their own variant.
    for (const char* family : {"streaming", "slidingwindow", "hybrid", "auto", "batchdecoder", "cpubatchdecoder",
                               "cudabatchdecoder", "openclbatchdecoder", "neuralpredecoder", "gnnpredecoder"}) {
        // Each family passes every earlier read, so the refusal comes from the family switch.
        Json args = Json::parse(R"({"check_to_qubits":[[0,1]],"syndromes_flat":[1,1],"batch_size":2})");
        args["decoder_type"] = family;
        EXPECT_EQ(call_tool("batch_decode", args).error(),
                  std::string("batch_decode is not supported for decoder_type '") + family +
                      "'. Supported batch decoder types are: unionfind, fastunionfind, blossom, sparseblossom, bposd, "
                      "beliefmatching, cascade, lookuptable.");
    }
}

}  // namespace
}  // namespace velmor::server
