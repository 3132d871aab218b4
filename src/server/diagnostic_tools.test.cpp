/*
 * Tests the diagnostic tools through the call_tool dispatcher, and backend_health directly with
 * built snapshots. benchmark_decoder is checked for the order of its argument reads, for its
 * up-front bounds on syndrome bytes, draws, matching edges and the OSD matrix, and for defaults of
 * mistyped values. The fixed tools are checked for exact answers, the environment tool for
 * reporting only its four keys, and the recommender against its rule table.
 */
#include "server/diagnostic_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "benchmark/benchmark_suite.h"
#include "server/tools.h"

namespace velmor::server {
namespace {

// A repetition code: three checks on consecutive pairs of four qubits.
const Json kRepetition = Json::array({Json::array({0, 1}), Json::array({1, 2}), Json::array({2, 3})});

TEST(BenchmarkDecoderTool, ReadsInOrderAndRefusesBeforeBuilding) {
    // Each row also breaks every later rule, so only the first failing read answers.
    struct Row { Json args; std::string message; };
    // The second row's n_samples is above the 10^6 cap; the third leaves n_samples at its default,
    // so the unknown decoder_type is the first fault found.
    const Row rows[] = {
        {Json{{"n_samples", 2000000}, {"decoder_type", "nope"}}, "benchmark_decoder: missing check_to_qubits"},
        {Json{{"check_to_qubits", kRepetition}, {"n_samples", 2000000}, {"decoder_type", "nope"}},
         "benchmark_decoder: n_samples too large (2000000 > 1000000)"},
        {Json{{"check_to_qubits", kRepetition}, {"decoder_type", "nope"}},
         "Invalid params: Unknown decoder_type 'nope'. Valid: [\"unionfind\", "},  // the normaliser's text
    };
    for (const Row& r : rows) {
        auto got = call_tool("benchmark_decoder", r.args);
        ASSERT_FALSE(got.ok());
        // Only a prefix is compared, since the normaliser's message goes on to list every valid
        // type.
        EXPECT_EQ(got.error().substr(0, r.message.size()), r.message);
    }
    // 10^6 samples of 2000 checks: 2 * 10^9 syndrome bytes, refused with its size.
    Json wide = Json::array();
    // Checks c on qubits c and c + 1: 2000 checks over 2001 qubits.
    for (int c = 0; c < 2000; ++c) wide.push_back(Json::array({c, c + 1}));
    auto big = call_tool("benchmark_decoder", Json{{"check_to_qubits", wide}, {"n_samples", 1000000}});
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "benchmark_decoder: n_samples * n_checks too large (2000000000 > 1073741824)");
    // Samples times qubits (one draw each, and a row of n_qubits bytes per
    // decode), with n_qubits given or taken from the largest index alone.
    struct Wide { Json args; const char* message; };
    // The first row is refused by the n_qubits read before any product: index 4294967294 implies
    // 4294967295 qubits. In the last, largest index 999999 implies 10^6 qubits, and 1074 samples
    // give 1,074,000,000 draws, just above 2^30 = 1,073,741,824, while 1073 would pass.
    const Wide wide_rows[] = {
        {Json{{"check_to_qubits", Json::array({Json::array({0, 4294967294u})})}, {"decoder_type", "unionfind"}},
         "benchmark_decoder: n_qubits too large (4294967295 > 1000000, from the largest qubit index)"},
        {Json{{"check_to_qubits", Json::array({Json::array({0, 1})})}, {"n_qubits", 1000000}, {"n_samples", 1000000}},
         "benchmark_decoder: n_samples * n_qubits too large (1000000000000 > 1073741824)"},
        {Json{{"check_to_qubits", Json::array({Json::array({0, 999999})})}, {"n_samples", 1074}},
         "benchmark_decoder: n_samples * n_qubits too large (1074000000 > 1073741824)"},
    };
    for (const Wide& r : wide_rows) {
        auto got = call_tool("benchmark_decoder", r.args);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), r.message);
    }
    // No samples, nothing drawn: the same code is benchmarked (trivially).
    auto none = call_tool("benchmark_decoder", Json{{"check_to_qubits", Json::array({Json::array({0, 999999})})},
                                                    {"decoder_type", "unionfind"}, {"n_samples", 0}});
    // Zero samples make both products zero, so even 10^6 qubits pass.
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ((*none)["n_samples"], 0);
    // A builder's refusal passes through.
    auto uf = call_tool("benchmark_decoder",
                        Json{{"check_to_qubits", Json::array({Json::array({0, 1}), Json::array({0, 2}),
                                                               Json::array({0, 3})})},
                             {"decoder_type", "unionfind"}, {"n_samples", 1}});
    ASSERT_FALSE(uf.ok());
    // rfind at position 0 checks that the message starts with the builder's text; qubit 0 sits in
    // three checks here.
    EXPECT_EQ(uf.error().rfind("UnionFindDecoder / FastUnionFindDecoder only support", 0), 0u);
}

TEST(BenchmarkDecoderTool, BuildsWithoutStopPointsAreBoundedUpFront) {
    // Three qubits in 2400 checks each: 3 * 2400 * 2399 / 2 check pairs for a
    // matching graph; no samples, so only the build is at stake.
    Json shared = Json::array();
    // 2400 identical checks on qubits 0, 1 and 2.
    for (int c = 0; c < 2400; ++c) shared.push_back(Json::array({0, 1, 2}));
    const std::string pairs = "benchmark_decoder: too many matching edges, check pairs sharing a qubit (8636400 > 8388608)";
    // 3000 checks on 10^6 qubits: a 375 MB elimination matrix for BP-OSD.
    Json wide = Json::array();
    for (int c = 0; c < 3000; ++c) wide.push_back(Json::array({c}));
    // 3000 checks times 10^6 qubits at one bit each is 375,000,000 bytes, above 2^28.
    const std::string osd =
        "Invalid params: OSD elimination matrix too large (3000 checks x 1000000 qubits = 375000000 bytes > 268435456)";
    struct Row { Json checks; std::optional<uint64_t> n_qubits; const char* family; std::string message; };
    // With n_qubits 1 only qubit 0 counts: 2400 * 2399 / 2 = 2,878,800 edges, under 2^23, so the
    // build passes. With 3000 qubits the OSD matrix is 3000 * 3000 / 8 = 1,125,000 bytes and
    // passes. The auto and hybrid rows show those families refused by the same matching bound.
    const Row rows[] = {
        {shared, std::nullopt, "blossom", pairs},
        {shared, std::nullopt, "sparseblossom", pairs},
        {shared, std::nullopt, "cascade", pairs},
        {shared, std::nullopt, "auto", pairs},
        {shared, std::nullopt, "hybrid", pairs},
        // Indices at or beyond a given n_qubits make no pairs.
        {shared, 1, "blossom", ""},
        // The union-find families refuse such a code themselves.
        {shared, std::nullopt, "unionfind", "UnionFindDecoder / FastUnionFindDecoder only support"},
        {wide, 1000000, "bposd", osd},
        {wide, 1000000, "beliefmatching", osd},
        {wide, 3000, "bposd", ""},
    };
    for (const Row& r : rows) {
        // n_samples 0 keeps each case to the up-front checks and the build alone.
        Json args{{"check_to_qubits", r.checks}, {"decoder_type", r.family}, {"n_samples", 0}};
        if (r.n_qubits) args["n_qubits"] = *r.n_qubits;
        auto got = call_tool("benchmark_decoder", args);
        // An empty message marks a row that must succeed.
        if (r.message.empty()) {
            EXPECT_TRUE(got.ok()) << r.family << ": " << got.error();
        } else {
            ASSERT_FALSE(got.ok()) << r.family;
            EXPECT_EQ(got.error().substr(0, r.message.size()), r.message) << r.family;
        }
    }
}

TEST(BenchmarkDecoderTool, DefaultsAndSanitisedValues) {
    struct Row { Json extra; uint64_t samples; uint64_t seed; double p; const char* label; };
    // The defaults are 1000 samples, seed 42, p 0.01 and Blossom. A seed of -1 or 1.5 is ignored,
    // an integer phys_error of 1 is read as 1.0, 7.5 is reported as 1.0, a string phys_error is
    // ignored, and a numeric decoder_type falls back to Blossom.
    const Row rows[] = {
        {Json::object(), 1000, 42, 0.01, "Blossom"},
        {Json{{"seed", -1}, {"n_samples", 20}}, 20, 42, 0.01, "Blossom"},
        {Json{{"seed", 1.5}, {"n_samples", 20}, {"phys_error", 1}}, 20, 42, 1.0, "Blossom"},
        {Json{{"seed", 9}, {"n_samples", 20}, {"phys_error", 7.5}, {"decoder_type", "SparseBlossom"}}, 20, 9, 1.0,
         "SparseBlossom"},
        {Json{{"seed", 3}, {"n_samples", 20}, {"phys_error", "x"}, {"decoder_type", 4}}, 20, 3, 0.01, "Blossom"},
        {Json{{"n_samples", 20}, {"phys_error", 0.2}, {"decoder_type", "cascade"}}, 20, 42, 0.2, "HybridCascade"},
        {Json{{"n_samples", 20}, {"phys_error", 0.2}, {"decoder_type", "bposd"}}, 20, 42, 0.2, "BPOSD"},
    };
    for (const Row& r : rows) {
        Json args = r.extra;
        args["check_to_qubits"] = kRepetition;
        auto got = call_tool("benchmark_decoder", args);
        ASSERT_TRUE(got.ok()) << got.error();
        const Json& j = *got;
        EXPECT_EQ(j["n_samples"], r.samples);
        EXPECT_EQ(j["phys_error"], r.p);
        EXPECT_EQ(j["decoder_type"], r.label);
        // The same samples as a suite built here with the values the tool should have used.
        auto suite = build_benchmark_suite({{0, 1}, {1, 2}, {2, 3}}, std::nullopt, r.samples, r.seed, r.p, "blossom");
        // The suite is built with blossom for every row, so this holds only because the defect
        // mean depends on the samples; it shows that the seed, p and count reached the sampler.
        EXPECT_EQ(j["n_defects_mean"], run_benchmark(*suite).n_defects_mean);
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        // Fifteen report fields, in sorted key order from the round trip through Json.
        EXPECT_EQ(keys.size(), 15u);
    }
}

TEST(DecoderInfoTool, ConstantAnswer) {
    auto a = call_tool("get_decoder_info", Json::object());
    auto b = call_tool("get_decoder_info", Json{{"ignored", 1}});
    ASSERT_TRUE(a.ok() && b.ok());
    // Extra arguments change nothing.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ((*a)["capabilities"].size(), 11u);
    EXPECT_EQ((*a)["decoder_types"].size(), 13u);
    EXPECT_EQ((*a)["decoder_types"][11], "HybridCascade");
    EXPECT_EQ((*a)["version"], "1.0.0");
}

TEST(BackendHealthTool, TiersFromProbeAndWarmup) {
    // A default snapshot is not prewarmed and has no latencies.
    WarmupTable::Snapshot cold;
    Json h = backend_health(false, cold);
    EXPECT_EQ(h["status"], "healthy");
    EXPECT_EQ(h["prewarmed"], false);
    EXPECT_EQ(h["active_tier"], 6);
    ASSERT_EQ(h["tiers"].size(), 7u);
    EXPECT_EQ(h["tiers"][0], (Json{{"tier", 1}, {"name", "CUDA_BPOSD"}, {"available", false}, {"probed", true}}));
    // Indices 3 to 5 hold the three warmed tiers; with no latencies all are null.
    for (int t = 3; t < 6; ++t) EXPECT_TRUE(h["tiers"][t]["warmup_latency_us"].is_null());
    EXPECT_EQ(h["tiers"][6], (Json{{"tier", 7}, {"name", "PURE_PYTHON_FALLBACK"}, {"available", true}}));

    WarmupTable::Snapshot warm;
    warm.prewarmed = true;
    // Holds a duplicate name, a NaN, and a name that matches no tier, which is never reported.
    warm.latencies = {{"FAST_UNION_FIND", 1.5}, {"EXACT_BLOSSOM", std::nan("")}, {"BPOSD", 9.0},
                      {"SPARSE_BLOSSOM", 2.25}, {"FAST_UNION_FIND", 7.0}};
    h = backend_health(true, warm);
    EXPECT_EQ(h["prewarmed"], true);
    EXPECT_EQ(h["active_tier"], 1);
    EXPECT_EQ(h["tiers"][0]["available"], true);
    EXPECT_EQ(h["tiers"][3]["warmup_latency_us"], 2.25);
    EXPECT_TRUE(h["tiers"][4]["warmup_latency_us"].is_null());  // not finite
    EXPECT_EQ(h["tiers"][5]["warmup_latency_us"], 1.5);          // the first entry of that name

    // No GPU on this machine.
    auto live = call_tool("get_backend_health", Json::object());
    // Expects no CUDA runtime on the test machine.
    ASSERT_TRUE(live.ok());
    EXPECT_EQ((*live)["tiers"][0]["available"], false);
    EXPECT_EQ((*live)["active_tier"], 6);
}

TEST(ServerEnvTool, ExactlyFourKeysAndNoSecret) {
    // Covers an unset variable, one set to empty, one set to a value, and an unlisted variable
    // that must not appear.
    unsetenv("VELMOR_SILENT");
    setenv("VELMOR_DEBUG", "", 1);
    setenv("VELMOR_BLOSSOM_K_MULT", "3.5", 1);
    setenv("STRIPE_SECRET_KEY", "sk_test_do_not_show", 1);
    auto env = call_tool("get_server_env", Json::object());
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(*env, (Json{{"VELMOR_SILENT", "0"}, {"VELMOR_DEBUG", ""}, {"VELMOR_BLOSSOM_K_MULT", "3.5"},
                          {"LIBRARY_VERSION", "1.0.0"}}));
    // The unlisted variable's value must be nowhere in the dumped answer.
    EXPECT_EQ(dump_compact(*env).find("sk_test"), std::string::npos);
    setenv("VELMOR_SILENT", "\xff", 1);  // not UTF-8: the default
    unsetenv("VELMOR_BLOSSOM_K_MULT");
    env = call_tool("get_server_env", Json::object());
    EXPECT_EQ((*env)["VELMOR_SILENT"], "0");
    EXPECT_EQ((*env)["VELMOR_BLOSSOM_K_MULT"], "2.0");
    // Restores the environment so later tests see none of these variables.
    unsetenv("VELMOR_SILENT");
    unsetenv("VELMOR_DEBUG");
    unsetenv("STRIPE_SECRET_KEY");
}

TEST(RecommendDecoderTool, FollowsItsTable) {
    const char* graphlike = "Graphlike code optimized for selected distance and priority";
    const char* matrix = "Hyperedge/qLDPC code requires matrix-based BP-OSD";
    struct Row { Json args; const char* decoder; const char* family; uint64_t distance; const char* priority; const char* reason; };
    // Family matching ignores case and beats priority; priority is case-sensitive, so "Latency"
    // keeps Blossom; distance 6 gives SparseBlossom; wrong-typed values keep their defaults; and
    // an array instead of an object gives all defaults.
    const Row rows[] = {
        {Json::object(), "Blossom", "surface", 5, "accuracy", graphlike},
        {Json{{"code_family", "My HyperEdge code"}, {"priority", "latency"}}, "BPOSD", "My HyperEdge code", 5, "latency", matrix},
        {Json{{"code_family", "QLDPC"}}, "BPOSD", "QLDPC", 5, "accuracy", matrix},
        {Json{{"priority", "latency"}, {"distance", 30}}, "FastUnionFind", "surface", 30, "latency", graphlike},
        {Json{{"priority", "speed"}}, "FastUnionFind", "surface", 5, "speed", graphlike},
        {Json{{"priority", "Latency"}}, "Blossom", "surface", 5, "Latency", graphlike},
        {Json{{"distance", 6}}, "SparseBlossom", "surface", 6, "accuracy", graphlike},
        {Json{{"distance", -6}, {"code_family", 3}, {"priority", nullptr}}, "Blossom", "surface", 5, "accuracy", graphlike},
        {Json::array({1, 2}), "Blossom", "surface", 5, "accuracy", graphlike},
    };
    for (const Row& r : rows) {
        auto got = call_tool("recommend_decoder", r.args);
        ASSERT_TRUE(got.ok());
        // The code_family in the answer keeps the caller's own casing.
        EXPECT_EQ(*got, (Json{{"recommended_decoder", r.decoder}, {"code_family", r.family}, {"distance", r.distance},
                              {"priority", r.priority}, {"reason", r.reason}}))
            << r.args.dump();
    }
}

}  // namespace
}  // namespace velmor::server
