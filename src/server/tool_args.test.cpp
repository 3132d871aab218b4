/*
 * Table-driven tests of the tool argument readers. Each case pairs a JSON text with either the
 * accepted value, rendered as compact JSON, or the exact failure message, which pins down message
 * wording as well as behaviour. The tests cover check lists and their limits, the scalar counts,
 * single and flat syndromes, decoder-name folding, BP options and hyperedge detection. Timeout
 * budgets are checked against warm-up tables that are cold, warm and poisoned.
 */
#include "server/tool_args.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::server {
namespace {

// args parses the test text; every case below is well-formed JSON.
Json args(const std::string& text) { return Json::parse(text); }

// Folds success and failure into one string, so a single EXPECT_EQ compares both kinds of case.
std::string outcome(const Result<CheckLists>& r) {
    if (!r) return r.error();
    return dump_compact(Json(r.value()));
}

TEST(ReadCheckToQubits, AcceptedAndRefused) {
    // Duplicates within a check are kept ([1,2,2]). 4294967295 is the top accepted index, and it
    // passes only because a given n_qubits lifts the implied-count limit. 1.0 is refused, so an
    // index must be a JSON integer and not a whole-valued float. A top-level array has no keys at
    // all.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"check_to_qubits":[[0,1],[1,2,2]]})", "[[0,1],[1,2,2]]"},
        {R"({"check_to_qubits":[]})", "[]"},
        {R"({"check_to_qubits":[[],[4294967295]],"n_qubits":1})", "[[],[4294967295]]"},
        {R"({"check_to_qubits":[[4294967296]]})", "decode_syndrome: missing check_to_qubits"},
        {R"({"check_to_qubits":[[-1]]})", "decode_syndrome: missing check_to_qubits"},
        {R"({"check_to_qubits":[[1.5]]})", "decode_syndrome: missing check_to_qubits"},
        {R"({"check_to_qubits":[[1.0]]})", "decode_syndrome: missing check_to_qubits"},
        {R"({"check_to_qubits":[[0],1]})", "decode_syndrome: missing check_to_qubits"},
        {R"({"check_to_qubits":"[[0,1]]"})", "decode_syndrome: missing check_to_qubits"},
        {R"({"check_to_qubits":null})", "decode_syndrome: missing check_to_qubits"},
        {R"({})", "decode_syndrome: missing check_to_qubits"},
        {R"([[0,1]])", "decode_syndrome: missing check_to_qubits"},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(outcome(read_check_to_qubits_arg("decode_syndrome", args(in))), want) << in;
}

TEST(ReadCheckToQubits, CountFromTheLargestIndexObeysTheQubitLimit) {
    // 4294967294 implies a count of 4294967295. The strings "5" and -1 are not counts, so the
    // implied limit still applies. With n_qubits 2000000 this reader passes, although
    // read_n_qubits_arg would refuse that value.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"check_to_qubits":[[0,99999999]]})",
         "decode_syndrome: n_qubits too large (100000000 > 1000000, from the largest qubit index)"},
        {R"({"check_to_qubits":[[4294967294]]})",
         "decode_syndrome: n_qubits too large (4294967295 > 1000000, from the largest qubit index)"},
        {R"({"check_to_qubits":[[1000000],[0]]})",
         "decode_syndrome: n_qubits too large (1000001 > 1000000, from the largest qubit index)"},
        // An n_qubits that is no count leaves the default in force.
        {R"({"check_to_qubits":[[1000000]],"n_qubits":"5"})",
         "decode_syndrome: n_qubits too large (1000001 > 1000000, from the largest qubit index)"},
        {R"({"check_to_qubits":[[1000000]],"n_qubits":-1})",
         "decode_syndrome: n_qubits too large (1000001 > 1000000, from the largest qubit index)"},
        {R"({"check_to_qubits":[[999999]]})", "[[999999]]"},
        // A given count rules: indices beyond it are the decoder's business,
        // and a count above the limit is refused by its own reader.
        {R"({"check_to_qubits":[[99999999]],"n_qubits":5})", "[[99999999]]"},
        {R"({"check_to_qubits":[[99999999]],"n_qubits":2000000})", "[[99999999]]"},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(outcome(read_check_to_qubits_arg("decode_syndrome", args(in))), want) << in;
}

TEST(ReadCheckToQubits, Limits) {
    // Exactly kMaxChecks empty rows are accepted, and one more is refused.
    Json a = {{"check_to_qubits", Json::array()}};
    for (int i = 0; i < 1000000; ++i) a["check_to_qubits"].push_back(Json::array());
    EXPECT_TRUE(read_check_to_qubits_arg("decode_syndrome", a));
    a["check_to_qubits"].push_back(Json::array());
    EXPECT_EQ(outcome(read_check_to_qubits_arg("decode_syndrome", a)),
              "decode_syndrome: too many checks (1000001 > 1000000)");
    // The edge limit counts every index; checked after the check count.
    Json e = {{"check_to_qubits", Json::array({Json(std::vector<int>(10000000, 0))})}};
    EXPECT_TRUE(read_check_to_qubits_arg("batch_decode", e));
    e["check_to_qubits"].push_back(Json::array({1}));
    EXPECT_EQ(outcome(read_check_to_qubits_arg("batch_decode", e)),
              "batch_decode: too many edges (10000001 > 10000000)");
}

TEST(ReadScalars, NQubitsBatchSizeSamples) {
    auto nq = [](const char* text) -> std::string {
        auto r = read_n_qubits_arg("batch_decode", args(text));
        if (!r) return r.error();
        return r->has_value() ? std::to_string(**r) : "none";
    };
    // n_qubits accepts 0, and 7.0, a string, a negative or null all read as "none" rather than
    // failing.
    EXPECT_EQ(nq(R"({"n_qubits":7})"), "7");
    EXPECT_EQ(nq(R"({"n_qubits":0})"), "0");
    EXPECT_EQ(nq(R"({"n_qubits":1000000})"), "1000000");
    EXPECT_EQ(nq(R"({"n_qubits":1000001})"), "batch_decode: n_qubits too large (1000001 > 1000000)");
    EXPECT_EQ(nq(R"({"n_qubits":"7"})"), "none");
    EXPECT_EQ(nq(R"({"n_qubits":-3})"), "none");
    EXPECT_EQ(nq(R"({"n_qubits":7.0})"), "none");
    EXPECT_EQ(nq(R"({"n_qubits":null})"), "none");
    EXPECT_EQ(nq("null"), "none");

    auto bs = [](const char* text) -> std::string {
        auto r = read_batch_size_arg("batch_decode", args(text));
        return r ? std::to_string(*r) : r.error();
    };
    // batch_size, unlike n_qubits, refuses both a missing value and a non-count value with
    // "missing batch_size".
    EXPECT_EQ(bs(R"({"batch_size":1})"), "1");
    EXPECT_EQ(bs(R"({"batch_size":1000000})"), "1000000");
    EXPECT_EQ(bs(R"({"batch_size":0})"), "batch_decode: batch_size must be in 1..=1000000");
    EXPECT_EQ(bs(R"({"batch_size":1000001})"), "batch_decode: batch_size must be in 1..=1000000");
    EXPECT_EQ(bs(R"({"batch_size":2.0})"), "batch_decode: missing batch_size");
    EXPECT_EQ(bs(R"({"batch_size":"2"})"), "batch_decode: missing batch_size");
    EXPECT_EQ(bs(R"({"batch_size":-2})"), "batch_decode: missing batch_size");
    EXPECT_EQ(bs(R"({})"), "batch_decode: missing batch_size");

    auto ns = [](const char* text) -> std::string {
        auto r = read_n_samples_arg("benchmark_decoder", args(text));
        return r ? std::to_string(*r) : r.error();
    };
    // n_samples accepts 0, while a negative value or an absent key gives the default 1000.
    EXPECT_EQ(ns(R"({"n_samples":1000000})"), "1000000");
    EXPECT_EQ(ns(R"({"n_samples":0})"), "0");
    EXPECT_EQ(ns(R"({"n_samples":1000001})"), "benchmark_decoder: n_samples too large (1000001 > 1000000)");
    EXPECT_EQ(ns(R"({"n_samples":-5})"), "1000");
    EXPECT_EQ(ns(R"({})"), "1000");
    // {{0,7},{3}} has largest index 7, so 8; empty input, or checks holding no index, give 1.
    EXPECT_EQ(default_n_qubits({{0, 7}, {3}}), 8u);
    EXPECT_EQ(default_n_qubits({}), 1u);
    EXPECT_EQ(default_n_qubits({{}, {}}), 1u);
}

TEST(ReadSyndrome, LengthBeforeValuesAndLargestValueReported) {
    auto syn = [](const char* text, uint64_t n_checks) -> std::string {
        auto r = read_syndrome_arg("decode_syndrome", args(text), n_checks);
        return r ? dump_compact(Json(*r)) : r.error();
    };
    // An empty syndrome is accepted when n_checks is 0.
    EXPECT_EQ(syn(R"({"syndrome":[0,1,1]})", 3), "[0,1,1]");
    EXPECT_EQ(syn(R"({"syndrome":[]})", 0), "[]");
    EXPECT_EQ(syn(R"({"syndrome":[0,3,2]})", 3),
              "Invalid params: syndrome must be binary (0/1) \xE2\x80\x94 decode_syndrome: found value 3");
    EXPECT_EQ(syn(R"({"syndrome":[0,2]})", 3), "Invalid params: syndrome length 2 != n_checks 3");
    // 256, -1 and 1.0 fail the byte-list read itself, so they get the prefixed "missing or
    // invalid" message, not the binary one.
    EXPECT_EQ(syn(R"({"syndrome":[0,256,1]})", 3), "decode_syndrome: missing or invalid syndrome");
    EXPECT_EQ(syn(R"({"syndrome":[0,-1,1]})", 3), "decode_syndrome: missing or invalid syndrome");
    EXPECT_EQ(syn(R"({"syndrome":[0,1.0,1]})", 3), "decode_syndrome: missing or invalid syndrome");
    EXPECT_EQ(syn(R"({"syndrome":"011"})", 3), "decode_syndrome: missing or invalid syndrome");
    EXPECT_EQ(syn(R"({})", 3), "decode_syndrome: missing or invalid syndrome");
}

TEST(FlatSyndromes, ProductLengthAndBinaryChecks) {
    // 300 does not fit a byte, so the whole list is refused.
    EXPECT_EQ(read_syndromes_flat_arg(args(R"({"syndromes_flat":[1,300]})")).error(),
              "Missing or invalid syndromes_flat");
    EXPECT_EQ(read_syndromes_flat_arg(args(R"({})")).error(), "Missing or invalid syndromes_flat");
    // [0,5] reads fine, because the binary rule is applied separately by check_flat_binary.
    EXPECT_EQ(read_syndromes_flat_arg(args(R"({"syndromes_flat":[0,5]})"))->size(), 2u);
    EXPECT_TRUE(check_flat_length(6, 2, 3));
    EXPECT_EQ(check_flat_length(5, 2, 3).error(), "Invalid params: syndromes_flat length 5 != batch_size 2 * n_checks 3");
    // 1000000 times roughly 1.8e16 is about 1.8e22, which is past 2^64, so the product check fails
    // before the length is compared.
    EXPECT_EQ(check_flat_length(0, 1000000, 18446744073709551ull).error(),
              "Invalid params: batch_size * n_checks overflows");
    EXPECT_TRUE(check_flat_binary({0, 1, 1}));
    EXPECT_EQ(check_flat_binary({0, 2, 7, 1}).error(),
              "Invalid params: syndromes_flat must be binary (0/1) \xE2\x80\x94 found value 7");
}

TEST(NormalizeDecoderType, NamesAndRefusals) {
    // This is the table order, with ", " between quoted names, exactly as the refusal builds it.
    const std::string valid =
        R"(["unionfind", "fastunionfind", "blossom", "sparseblossom", "bposd", "cascade", "hybrid", "lookuptable", )"
        R"("slidingwindow", "streaming", "auto", "batchdecoder", "cpubatchdecoder", "cudabatchdecoder", )"
        R"("openclbatchdecoder", "neuralpredecoder", "gnnpredecoder", "beliefmatching"])";
    // " Sparse-Blossom " fails because "-" folds to "_", and the refusal echoes the input with its
    // spaces. "fast_union_find" fails because no family has underscores. A non-ASCII letter is not
    // folded, so it blocks a match.
    const std::pair<std::string, std::string> cases[] = {
        {"unionfind", "unionfind"},
        {" BPOSD ", "bposd"},
        {"\t\xE3\x80\x80SparseBlossom\n", "sparseblossom"},  // ideographic space is White_Space
        {"Loo\xE2\x84\xAAupTable", "lookuptable"},            // KELVIN SIGN lower-cases to k
        {"beliefmatching", "beliefmatching"},
        {"   ", "Invalid params: decoder_type cannot be empty"},
        {"", "Invalid params: decoder_type cannot be empty"},
        {" Sparse-Blossom ", "Invalid params: Unknown decoder_type ' Sparse-Blossom '. Valid: " + valid},
        {"fast_union_find", "Invalid params: Unknown decoder_type 'fast_union_find'. Valid: " + valid},
        {"union\xC3\xAF""find", "Invalid params: Unknown decoder_type 'union\xC3\xAF""find'. Valid: " + valid},
    };
    for (auto& [in, want] : cases) {
        auto r = normalize_decoder_type(in);
        EXPECT_EQ(r ? *r : r.error(), want) << in;
    }
    // A non-string decoder_type, or arguments that are not an object, fall back to the default
    // family.
    EXPECT_EQ(decoder_type_arg(args(R"({"decoder_type":5})"), "unionfind"), "unionfind");
    EXPECT_EQ(decoder_type_arg(args(R"({"decoder_type":"x"})"), "unionfind"), "x");
    EXPECT_EQ(decoder_type_arg(args("[]"), "bposd"), "bposd");
}

TEST(ReadBpOptions, OrderAndMethod) {
    auto bp = [](const char* text, uint64_t def) -> std::string {
        auto r = read_bp_options_arg(args(text), def);
        if (!r) return r.error();
        return std::to_string(r->osd_order) + (r->bp_method == BpMethod::exact ? " exact" : " min_sum");
    };
    EXPECT_EQ(bp(R"({})", 0), "0 exact");
    EXPECT_EQ(bp(R"({})", 2), "2 exact");
    EXPECT_EQ(bp(R"({"osd_order":1000,"bp_method":"min_sum"})", 0), "1000 min_sum");
    // -1 is not a count and 3 is not a string, so both are ignored: default order 2 and exact.
    EXPECT_EQ(bp(R"({"osd_order":-1,"bp_method":3})", 2), "2 exact");
    // 1.0 is not an integer, so the default order 0 is used.
    EXPECT_EQ(bp(R"({"osd_order":1.0,"bp_method":"exact"})", 0), "0 exact");
    // Method names are case-sensitive and are not trimmed.
    EXPECT_EQ(bp(R"({"bp_method":"MIN_SUM"})", 0), R"(Invalid params: Unknown bp_method 'MIN_SUM'. Valid: ["exact", "min_sum"])");
    EXPECT_EQ(bp(R"({"bp_method":" exact"})", 0), R"(Invalid params: Unknown bp_method ' exact'. Valid: ["exact", "min_sum"])");
}

TEST(HasHyperedges, CountsEveryOccurrence) {
    // Qubit 0 appears in three checks.
    EXPECT_TRUE(has_hyperedges({{0, 1}, {0, 2}, {0, 3}}));
    EXPECT_TRUE(has_hyperedges({{0, 0, 0}}));
    // In the triangle, each qubit appears exactly twice, so there is no hyperedge.
    EXPECT_FALSE(has_hyperedges({{0, 1}, {1, 2}, {2, 0}}));
    EXPECT_FALSE(has_hyperedges({}));
}

TEST(TierTimeoutBudget, TableColdWarmAndMarkedLock) {
    const std::pair<const char*, uint64_t> warm_rows[] = {
        {"UnionFind", 2}, {"FastUnionFind", 2}, {"LookupTable", 2}, {"Blossom", 5},  {"Cascade", 5},
        {"Hybrid", 5},    {"SparseBlossom", 2}, {"BPOSD", 10},      {"Auto", 10},    {"HybridCascade", 10},
        {"blossom", 10},  {"", 10},
    };
    // cold is never stored, warm is stored once, and marked is stored and then poisoned; only warm
    // counts as prewarmed.
    WarmupTable cold, warm, marked;
    ASSERT_TRUE(warm.store({{"FAST_UNION_FIND", 1.0}}));
    ASSERT_TRUE(marked.store({}));
    marked.poison_for_test();
    for (auto& [name, secs] : warm_rows) {
        EXPECT_EQ(tier_timeout_budget(name, warm), secs) << name;
        // SparseBlossom is the only row whose budget depends on the table; names are
        // case-sensitive, so "blossom" and "" take the 10-second fallback.
        uint64_t cold_secs = std::string(name) == "SparseBlossom" ? 30 : secs;
        EXPECT_EQ(tier_timeout_budget(name, cold), cold_secs) << name;
        EXPECT_EQ(tier_timeout_budget(name, marked), cold_secs) << name;
    }
}

}  // namespace
}  // namespace velmor::server
