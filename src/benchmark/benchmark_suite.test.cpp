/*
 * Tests building, running and reporting benchmark suites. resample rewrites the syndrome sampler
 * from scratch, and its output must match the trace that run_benchmark fills bit for bit. Latency
 * statistics, defect means and faithfulness counts are recomputed here from the traced values and
 * compared with the report. The smaller helpers are each checked at their edges: repetition
 * counts, percentile indices, the Wilson interval, rounding, timestamps, backend name parsing,
 * error-rate sanitising and JSON printing. The last test installs a StopScope and checks that a
 * run halts between whole samples, with its progress counters saying where.
 */
#include "benchmark/benchmark_suite.h"

#include <gtest/gtest.h>

#include "common/largest_request.test.h"
#include "common/stop.h"
#include "core/test_codes.h"

#include <algorithm>
#include <cmath>

namespace velmor {
namespace {

// The sampler written out again from its definition, step by step.
std::vector<uint8_t> resample(const CheckLists& checks, uint64_t n_qubits, uint64_t n, uint64_t seed, double p) {
    // The stream depends only on seed and the number of draws. Each draw advances state by a fixed
    // increment, then XORs the high and low halves of a 128-bit product to mix the bits.
    uint64_t state = seed;
    auto draw = [&]() {
        for (;;) {
            state += 0x2d358dccaa6c78a5ULL;
            unsigned __int128 prod = static_cast<unsigned __int128>(state) * (state ^ 0x8bb84b93962eacc9ULL);
            uint64_t mixed = static_cast<uint64_t>(prod >> 64) ^ static_cast<uint64_t>(prod);
            // Shifting out one bit leaves 63 bits, and scaling by 2^-63 maps them into [0, 1].
            double u = std::ldexp(static_cast<double>(mixed >> 1), -63);
            // Values of mixed >> 1 close to 2^63 round to exactly 1.0 as a double. Those are
            // rejected and the loop draws again, so u stays in [0, 1).
            if (u < 1.0) return u;
        }
    };
    std::vector<uint8_t> out;
    for (uint64_t s = 0; s < n; ++s) {
        std::vector<uint8_t> err(n_qubits);
        // One draw per qubit per sample, in qubit order. A qubit is in error when p exceeds its
        // draw, so with p = 0.15 about 15% of qubits flip.
        for (auto& e : err) e = p > draw();
        for (const auto& check : checks) {
            int parity = 0;
            // A check index at or past n_qubits adds nothing to the parity, which is what
            // QubitIndicesBeyondTheCountCarryNoError relies on.
            for (uint32_t q : check) parity += q < n_qubits ? err[q] : 0;
            // Output is sample-major: sample s owns out[s * checks.size()] onward.
            out.push_back(parity % 2);
        }
    }
    return out;
}

// Records a test failure carrying the builder's message when the build fails. The default name
// "blossom" selects backend index 0.
BenchmarkSuite suite_of(CheckLists checks, std::optional<uint64_t> n_qubits, uint64_t n, uint64_t seed, double p,
                        const char* name = "blossom") {
    auto built = build_benchmark_suite(std::move(checks), n_qubits, n, seed, p, name);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
    return std::move(built).value();
}

TEST(BenchmarkSuite, SamplesTheSeededStreamAndReportsWhatItMeasured) {
    const CheckLists checks = testing::repetition_checks(7);
    // A nullopt qubit count lets the builder infer it (7 here), while resample is given 7
    // explicitly.
    const BenchmarkSuite suite = suite_of(checks, std::nullopt, 40, 1234, 0.15);
    BenchmarkTrace trace;
    const BenchmarkReport r = run_benchmark(suite, &trace);

    const auto expected = resample(checks, 7, 40, 1234, 0.15);
    ASSERT_EQ(trace.syndromes, expected);
    uint64_t set = std::count(expected.begin(), expected.end(), uint8_t{1});
    EXPECT_GT(set, 0u);
    // The defect mean is set syndrome bits per sample, rounded to three decimals. For example, 37
    // set bits over 40 samples gives 0.925.
    EXPECT_DOUBLE_EQ(r.n_defects_mean, std::round(static_cast<double>(set) / 40 * 1000) / 1000);

    // Statistics from the same times, computed here in a different way.
    std::vector<double> t = trace.latencies_us;
    ASSERT_EQ(t.size(), 40u);
    std::sort(t.begin(), t.end());
    long double sum = 0;
    for (double v : t) sum += v;
    const double mean = static_cast<double>(sum / 40);
    auto r3 = [](double x) { return std::round(x * 1000) / 1000; };
    EXPECT_NEAR(r.latency_mean_us, r3(mean), 1e-3);
    // p50 is the sorted element at floor(0.5 * 40) = 20.
    EXPECT_EQ(r.latency_p50_us, r3(t[20]));
    EXPECT_EQ(r.latency_p99_us, r3(t[39]));  // floor(0.99 * 40) = 39
    EXPECT_EQ(r.latency_min_us, r3(*std::min_element(trace.latencies_us.begin(), trace.latencies_us.end())));
    EXPECT_EQ(r.latency_max_us, r3(*std::max_element(trace.latencies_us.begin(), trace.latencies_us.end())));
    // Throughput is 1e6 over the mean in microseconds, with the mean floored at 0.001. It is
    // checked only to within one, so truncation of a slightly different mean still passes.
    const double thr = 1e6 / std::max(mean, 0.001);
    EXPECT_LE(std::fabs(static_cast<double>(r.throughput) - std::floor(thr)), 1.0);
    EXPECT_EQ(trace.repetitions, 85u);  // 6 checks: 512 / 6
    // Faithfulness: every correction decoded again and checked here.
    uint64_t unfaithful = 0;
    for (uint64_t s = 0; s < 40; ++s) {
        // Each sample holds one bit per check, so sample s starts at s * 6.
        std::span<const uint8_t> syn(trace.syndromes.data() + s * 6, 6);
        auto corr = decode_with_backend(suite, syn);
        for (size_t c = 0; c < 6; ++c)
            if (((corr[checks[c][0]] ^ corr[checks[c][1]]) & 1) != syn[c]) {
                ++unfaithful;
                break;
            }
    }
    EXPECT_EQ(r.n_unfaithful, unfaithful);
    EXPECT_EQ(r.n_unfaithful, 0u);
    EXPECT_EQ(r.unfaithful_rate, 0.0);
    EXPECT_EQ(r.unfaithful_rate_wilson95[0], 0.0);
    // With no failures, the Wilson upper bound is z^2 / (n + z^2), where z^2 is the squared 95%
    // normal quantile. At 40 samples that is about 0.0876.
    EXPECT_NEAR(r.unfaithful_rate_wilson95[1], 3.8414588206941254 / (40 + 3.8414588206941254), 1e-15);
    EXPECT_EQ(r.decoder_type, "Blossom");
    EXPECT_EQ(r.version, "1.0.0");

    // A second run samples the same syndromes; only the times change.
    BenchmarkTrace again;
    const BenchmarkReport r2 = run_benchmark(suite, &again);
    EXPECT_EQ(again.syndromes, trace.syndromes);
    EXPECT_EQ(r2.n_defects_mean, r.n_defects_mean);
}

TEST(BenchmarkSuite, RepetitionsPerSample) {
    struct Case { uint64_t length, reps; };
    // The cases fit 512 / length clamped to [8, 128], with length 0 giving 128. For example, 5
    // gives 102, 40 gives 12, and 100 gives 5, raised to 8.
    for (Case c : std::vector<Case>{{0, 128}, {1, 128}, {4, 128}, {5, 102}, {40, 12}, {64, 8}, {100, 8}, {512, 8}, {513, 8}})
        EXPECT_EQ(benchmark_repetitions(c.length), c.reps) << c.length;
}

TEST(BenchmarkSuite, LatencyStatisticsPickElementsBySortedIndex) {
    // 10 samples: p50 is element 5, p99 element 9.
    LatencyStatistics st = latency_statistics({7, 3, 9, 1, 10, 2, 8, 4, 6, 5});
    EXPECT_EQ(st.p50, 6.0);
    EXPECT_EQ(st.p99, 10.0);
    EXPECT_EQ(st.min, 1.0);
    EXPECT_EQ(st.max, 10.0);
    EXPECT_EQ(st.mean, 5.5);
    EXPECT_EQ(st.throughput, 181818u);  // 1e6 / 5.5, truncated
    // 100 samples: p99 is element 99; 101 samples: element 99 too (floor(99.99)).
    std::vector<double> v(101);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(100 - i);
    // Sorted ascending, the values run 0 to 100, so element 99 holds 99.
    EXPECT_EQ(latency_statistics(v).p99, 99.0);
    // A zero mean is taken as 0.001 us: a billion decodes per second.
    EXPECT_EQ(latency_statistics({0.0, 0.0}).throughput, 1000000000u);
}

TEST(BenchmarkSuite, WilsonIntervalAtItsEdges) {
    // The squared 95% normal quantile, used by wilson_interval.
    const double z2 = 3.8414588206941254;
    for (uint64_t n : {1u, 10u, 1000u}) {
        const double nf = static_cast<double>(n);
        auto lo = wilson_interval(0.0, n);
        EXPECT_NEAR(lo[0], 0.0, 1e-15);
        // At rate 0 the interval runs from 0 to z^2 / (n + z^2). Rate 1 mirrors it, and rate 0.5
        // is symmetric about one half.
        EXPECT_NEAR(lo[1], z2 / (nf + z2), 1e-15);
        auto hi = wilson_interval(1.0, n);
        EXPECT_NEAR(hi[0], nf / (nf + z2), 1e-15);
        EXPECT_NEAR(hi[1], 1.0, 1e-15);
        auto mid = wilson_interval(0.5, n);
        EXPECT_NEAR(mid[0] + mid[1], 1.0, 1e-15);
    }
    // 0.1 over 100 trials, the textbook example: [0.0552, 0.1744].
    auto w = wilson_interval(0.1, 100);
    EXPECT_NEAR(w[0], 0.05522914, 1e-7);
    EXPECT_NEAR(w[1], 0.17436566, 1e-7);
}

TEST(BenchmarkSuite, RoundingHalvesAwayFromZero) {
    EXPECT_EQ(round_decimals(2.5, 0), 3.0);
    EXPECT_EQ(round_decimals(-2.5, 0), -3.0);
    // 0.125 is exact in binary, so it lies on the half and rounds up to 0.13.
    EXPECT_EQ(round_decimals(0.125, 2), 0.13);
    EXPECT_EQ(round_decimals(1.0004, 3), 1.0);
    EXPECT_EQ(round_decimals(0.1234567, 6), 0.123457);
}

TEST(BenchmarkSuite, TimestampFractionOnlyAsLongAsNeeded) {
    struct Case { int64_t s; uint32_t ns; const char* text; };
    // The fraction uses 3, 6 or 9 digits, whichever is the shortest that holds ns exactly. 5000000
    // gives .005, 123456000 gives .123456, 1500 gives .000001500, and zero prints no fraction.
    for (Case c : std::vector<Case>{
             {0, 0, "1970-01-01T00:00:00+00:00"},
             {1700000000, 0, "2023-11-14T22:13:20+00:00"},
             {1700000000, 5000000, "2023-11-14T22:13:20.005+00:00"},
             {1700000000, 123456000, "2023-11-14T22:13:20.123456+00:00"},
             {1700000000, 1500, "2023-11-14T22:13:20.000001500+00:00"},
             {951782400, 999999999, "2000-02-29T00:00:00.999999999+00:00"},
         })
        EXPECT_EQ(rfc3339_utc(c.s, c.ns), c.text);
    // The current time can only be checked for shape: a UTC offset suffix and 'T' right after the
    // ten-character date.
    const std::string now = rfc3339_now();
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
    EXPECT_EQ(now[10], 'T');
}

TEST(BenchmarkSuite, DecoderNamesChooseTheBackend) {
    struct Case { const char* name; const char* label; size_t index; };
    // As the cases show, names are matched after trimming whitespace, ignoring case and dropping
    // hyphens. Empty, "auto" and "hybrid" fall back to Blossom, and the index is the backend's
    // position in the variant.
    for (Case c : std::vector<Case>{
             {"blossom", "Blossom", 0},
             {"auto", "Blossom", 0},
             {"hybrid", "Blossom", 0},
             {"", "Blossom", 0},
             {" UF ", "FastUnionFind", 1},
             {"fast-uf", "FastUnionFind", 1},
             {"FastUnionFind", "FastUnionFind", 1},
             {"Sparse-Blossom", "SparseBlossom", 2},
             {"sparseblossom", "SparseBlossom", 2},
             {"BP-OSD", "BPOSD", 3},
             {"beliefmatching", "BPOSD", 3},
             {"\tLookup-Table\n", "LookupTable", 4},
             {"cascade", "HybridCascade", 5},
             {"hybrid-cascade", "HybridCascade", 5},
             {"HybridCascade", "HybridCascade", 5},
         }) {
        auto built = build_benchmark_suite(testing::repetition_checks(4), std::nullopt, 3, 1, 0.1, c.name);
        ASSERT_TRUE(built.ok()) << c.name;
        EXPECT_EQ(built->label, c.label) << c.name;
        EXPECT_EQ(built->backend.index(), c.index) << c.name;
        EXPECT_EQ(built->n_qubits, 4u);
        // Each backend must decode a repetition code faithfully.
        EXPECT_EQ(run_benchmark(*built).n_unfaithful, 0u) << c.name;
    }
}

TEST(BenchmarkSuite, BuilderFailuresPassThrough) {
    // Qubit 0 sits in three checks. The union-find and lookup-table builders refuse this with the
    // same message, while Blossom accepts it.
    const CheckLists hyper = {{0, 1}, {0, 2}, {0, 3}};
    auto uf = build_benchmark_suite(hyper, std::nullopt, 1, 1, 0.1, "uf");
    ASSERT_FALSE(uf.ok());
    // rfind at position 0 returning 0 is a prefix test.
    EXPECT_EQ(uf.error().rfind("UnionFindDecoder / FastUnionFindDecoder only support", 0), 0u);
    auto lut = build_benchmark_suite(hyper, std::nullopt, 1, 1, 0.1, "lookup_table");
    ASSERT_FALSE(lut.ok());
    EXPECT_EQ(lut.error(), uf.error());
    // With an explicit count of 3, index 5 is rejected by the bposd builder with the exact message
    // below.
    auto bp = build_benchmark_suite({{0, 5}}, 3, 1, 1, 0.1, "bposd");
    ASSERT_FALSE(bp.ok());
    EXPECT_EQ(bp.error(), "qubit index 5 >= n_qubits 3 (largest allowed index is 2)");
    // Blossom takes the same code.
    EXPECT_TRUE(build_benchmark_suite(hyper, std::nullopt, 1, 1, 0.1, "blossom").ok());
}

TEST(BenchmarkSuite, ErrorRateIsSanitised) {
    struct Case { double given, used; };
    // Rates above 1 clamp to 1 and below 0 to 0, while NaN and infinity both fall back to 0.01.
    for (Case c : std::vector<Case>{{2.5, 1.0}, {-1.0, 0.0}, {NAN, 0.01}, {INFINITY, 0.01}, {0.2, 0.2}}) {
        const BenchmarkSuite s = suite_of(testing::repetition_checks(5), std::nullopt, 5, 3, c.given);
        EXPECT_EQ(s.phys_error, c.used);
    }
    // Every qubit in error: interior checks see two errors, so no defect.
    BenchmarkTrace trace;
    // At rate 1 the single-qubit check {0} sees one error and the pairs see two. Each of the 4
    // samples therefore gives 1, 0, 0, and the mean defect count is 1.0.
    auto all = run_benchmark(suite_of({{0}, {0, 1}, {1, 2}}, std::nullopt, 4, 3, 2.5), &trace);
    EXPECT_EQ(all.phys_error, 1.0);
    EXPECT_EQ(all.n_defects_mean, 1.0);
    EXPECT_EQ(trace.syndromes, std::vector<uint8_t>({1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0}));
    // The rate clamps to 0, so no qubit ever errs.
    auto none = run_benchmark(suite_of(testing::repetition_checks(5), std::nullopt, 4, 3, -1.0));
    EXPECT_EQ(none.n_defects_mean, 0.0);
}

TEST(BenchmarkSuite, NoSamplesReportsZerosAndTheWholeInterval) {
    // With zero samples every statistic is zero and the interval covers all of [0, 1], but a
    // timestamp is still written.
    const BenchmarkReport r = run_benchmark(suite_of(testing::repetition_checks(5), std::nullopt, 0, 3, 0.1));
    EXPECT_EQ(r.n_samples, 0u);
    EXPECT_EQ(r.latency_mean_us, 0.0);
    EXPECT_EQ(r.throughput, 0u);
    EXPECT_EQ(r.unfaithful_rate_wilson95, (std::array<double, 2>{0.0, 1.0}));
    EXPECT_FALSE(r.timestamp.empty());
}

// Samples times checks (the syndromes, latencies and flags held at once) past
// the machine are refused before anything is sampled or allocated.
TEST(BenchmarkSuite, SampleCountsBeyondTheMachineAreRefusedBeforeAllocating) {
    const uint64_t counts[] = {uint64_t{1} << 40, uint64_t{1} << 62, UINT64_MAX};
    for (uint64_t n : counts) {
        // Skips any count whose buffers could still fit in physical memory, so only counts that
        // must exceed the machine are tried.
        if (n / 10 <= testing::physical_memory_bytes()) continue;
        const BenchmarkSuite suite = suite_of(testing::repetition_checks(5), std::nullopt, n, 3, 0.1);
        SCOPED_TRACE(n);
        testing::expect_refused_before_allocating([&] { (void)run_benchmark(suite); });
    }
}

TEST(BenchmarkSuite, QubitIndicesBeyondTheCountCarryNoError) {
    // n_qubits 2 with index 9 in a check: the sampler draws for qubits 0 and
    // 1 only and never reads past its error row.
    const CheckLists checks = {{0, 1}, {1, 9}};
    BenchmarkTrace trace;
    // The explicit qubit count of 2 leaves index 9 outside the error row.
    auto r = run_benchmark(suite_of(checks, 2, 30, 11, 0.4), &trace);
    EXPECT_EQ(trace.syndromes, resample(checks, 2, 30, 11, 0.4));
    EXPECT_EQ(r.n_unfaithful, 0u);
}

TEST(BenchmarkSuite, FaithfulnessPassCountsCorrectionsThatFailTheirSyndrome) {
    // In {2, 7}, index 7 adds nothing, so c2 alone must match s2.
    const CheckLists checks = {{0, 1}, {1, 2}, {2, 7}};
    // A decoder that answers zeros for every third shot fails exactly the
    // non-trivial shots among those.
    const std::vector<uint8_t> syndromes = {1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1};
    uint64_t calls = 0;
    std::vector<uint8_t> flags;
    // The 21 bits hold 7 shots of 3 checks. Calls 0, 3 and 6 answer zeros: shot 0 (1,1,0) and shot
    // 6 (1,0,1) fail, while shot 3 (0,0,0) passes, giving flags 1,0,0,0,0,0,1 and a count of 2.
    const uint64_t n = count_unfaithful(
        checks, syndromes, 7,
        [&](std::span<const uint8_t> syn) {
            // Faithful on this chain: c2 = s2, c1 = s1 ^ c2, c0 = s0 ^ c1.
            std::vector<uint8_t> right(3);
            right[2] = syn[2];
            right[1] = syn[1] ^ right[2];
            right[0] = syn[0] ^ right[1];
            return calls++ % 3 == 0 ? std::vector<uint8_t>{0, 0, 0} : right;
        },
        &flags);
    EXPECT_EQ(flags, std::vector<uint8_t>({1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(n, 2u);
}

TEST(BenchmarkSuite, ReportPrintsItsFieldsInRecordOrder) {
    BenchmarkReport r;
    r.version = "1.0.0";
    r.decoder_type = "Blossom";
    r.n_samples = 0;
    r.phys_error = 0.01;
    r.unfaithful_rate_wilson95 = {0.0, 1.0};
    r.timestamp = "2023-11-14T22:13:20.005+00:00";
    // Printing uses two-space indentation, writes fields in record order, gives integral floats a
    // ".0" and puts each array element on its own line.
    EXPECT_EQ(pretty_report(benchmark_report_json(r)),
              "{\n"
              "  \"version\": \"1.0.0\",\n"
              "  \"decoder_type\": \"Blossom\",\n"
              "  \"n_samples\": 0,\n"
              "  \"phys_error\": 0.01,\n"
              "  \"n_defects_mean\": 0.0,\n"
              "  \"latency_mean_us\": 0.0,\n"
              "  \"latency_p50_us\": 0.0,\n"
              "  \"latency_p99_us\": 0.0,\n"
              "  \"latency_min_us\": 0.0,\n"
              "  \"latency_max_us\": 0.0,\n"
              "  \"throughput\": 0,\n"
              "  \"n_unfaithful\": 0,\n"
              "  \"unfaithful_rate\": 0.0,\n"
              "  \"unfaithful_rate_wilson95\": [\n"
              "    0.0,\n"
              "    1.0\n"
              "  ],\n"
              "  \"timestamp\": \"2023-11-14T22:13:20.005+00:00\"\n"
              "}");
}

TEST(ReportJson, FloatsInShortestRoundTripFormAndNonFiniteAsNull) {
    struct Case { double x; const char* text; };
    for (Case c : std::vector<Case>{{0.0, "0.0"}, {1.0, "1.0"}, {0.1, "0.1"}, {0.003, "0.003"},
                                    {123456.789, "123456.789"}, {-2.5, "-2.5"},
                                    {NAN, "null"}, {INFINITY, "null"}, {-INFINITY, "null"}})
        EXPECT_EQ(pretty_report(ReportJson(c.x)), c.text) << c.x;
    // The shortest form of 1e-7 is only required to parse back to the same value.
    EXPECT_EQ(std::stod(pretty_report(ReportJson(1e-7))), 1e-7);
    // A label that is not UTF-8 still prints.
    EXPECT_EQ(pretty_report(ReportJson(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

// A run answers to the StopScope of its thread at whole samples: the poll
// gives up once the run reports the progress it waits for.
TEST(BenchmarkRun, StopsBetweenSamplesAndSaysWhere) {
    // The stop predicate fires once both counters reach their thresholds. Timing finishes every
    // sample before checking begins, so the "checking" row needs all 6 timed.
    struct Row { const char* phase; uint64_t stop_timed; uint64_t stop_checked; uint64_t want_timed, want_checked; };
    const Row rows[] = {
        {"before anything is timed", 0, 0, 0, 0},
        {"while timing", 3, 0, 3, 0},
        {"while checking corrections", 6, 2, 6, 2},
    };
    for (const Row& r : rows) {
        const BenchmarkSuite suite = suite_of(testing::repetition_checks(5), std::nullopt, 6, 3, 0.2);
        BenchmarkProgress progress;
        StopScope scope([&] {
            return progress.samples_timed >= r.stop_timed && progress.samples_checked >= r.stop_checked;
        });
        // Progress keeps the counts reached when StopRequested is thrown.
        EXPECT_THROW((void)run_benchmark(suite, nullptr, &progress), StopRequested) << r.phase;
        EXPECT_EQ(progress.samples_timed, r.want_timed) << r.phase;
        EXPECT_EQ(progress.samples_checked, r.want_checked) << r.phase;
    }
    // A scope that never asks leaves the run whole.
    const BenchmarkSuite suite = suite_of(testing::repetition_checks(5), std::nullopt, 6, 3, 0.2);
    BenchmarkProgress progress;
    // A predicate that always answers false lets all 6 samples be timed and checked.
    StopScope scope([] { return false; });
    EXPECT_EQ(run_benchmark(suite, nullptr, &progress).n_samples, 6u);
    EXPECT_EQ(progress.samples_timed, 6u);
    EXPECT_EQ(progress.samples_checked, 6u);
}

}  // namespace
}  // namespace velmor
