/*
 * Tests the latency window two ways: through the process-wide path of record_decode and
 * get_latency_quantiles, and through private LatencyWindow instances checked against a bounded
 * deque. It also covers wrap-around, caching, concurrent use, the microsecond conversion and the
 * metrics server that always fails.
 */
#include "core/metrics.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace velmor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The only test touching the process-wide window, so "nothing recorded yet"
// holds at its start whatever order the tests run in.
TEST(ProcessWindow, RecordDecodeEntersPerShotSamples) {
    EXPECT_FALSE(get_latency_quantiles().has_value());
    LatencyWindow& w = latency_window();

    record_decode(1000, 2000.0);  // a batch enters one per-shot sample
    EXPECT_EQ(w.snapshot(), std::vector<double>{2.0});
    EXPECT_EQ(get_latency_quantiles(), (LatencyQuantiles{2.0, 2.0, 2.0}));

    record_decode(0, 5.0);  // zero shots count as one
    record_decode(1, 7.5);
    EXPECT_EQ(w.snapshot(), (std::vector<double>{2.0, 5.0, 7.5}));

    const uint64_t before = w.total_recorded();
    for (double bad : {kInf, -kInf, std::nan("")}) {
        record_decode(1, bad);
        record_decode(50, bad);
    }
    // Each infinite or NaN elapsed time is dropped before record_latency_us, whatever the shot
    // count, so the counter does not move.
    EXPECT_EQ(w.total_recorded(), before);
    EXPECT_EQ(w.snapshot(), (std::vector<double>{2.0, 5.0, 7.5}));
    // With n = 3 the indices are round(1) = 1, round(1.8) = 2 and round(1.98) = 2 into {2.0, 5.0,
    // 7.5}.
    EXPECT_EQ(get_latency_quantiles(), (LatencyQuantiles{5.0, 7.5, 7.5}));
}

TEST(Quantiles, IndexIsRoundedHalfAwayFromZero) {
    struct Case {
        std::vector<double> sorted;
        LatencyQuantiles expected;
    } cases[] = {
        {{4.25}, {4.25, 4.25, 4.25}},
        {{1, 2}, {2, 2, 2}},  // round(0.5) = 1
        {{1, 2, 3}, {2, 3, 3}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {6, 10, 11}},
    };
    // In the eleven-value case n - 1 = 10 gives indices 5, 9 and round(9.9) = 10, that is the
    // values 6, 10 and 11.
    for (const auto& c : cases)
        EXPECT_EQ(quantiles_of_sorted(c.sorted.data(), c.sorted.size()), c.expected) << c.sorted.size();
}

TEST(Window, MatchesBoundedQueueOracle) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> dist(0.0, 1000.0);
    // The sizes cover empty, partly filled, exactly full, one past full, and several wraps that
    // leave head_ at 17, so copy_oldest_first is checked with a zero and a nonzero head.
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{100}, kLatencyWindowCapacity,
                     kLatencyWindowCapacity + 1, 3 * kLatencyWindowCapacity + 17}) {
        LatencyWindow w;
        std::deque<double> oracle;
        for (size_t i = 0; i < n; ++i) {
            double x = dist(rng);
            w.record(x);
            oracle.push_back(x);
            if (oracle.size() > kLatencyWindowCapacity) oracle.pop_front();
        }
        EXPECT_EQ(w.total_recorded(), n);
        EXPECT_EQ(w.snapshot(), std::vector<double>(oracle.begin(), oracle.end())) << n;
        auto q = w.quantiles();
        ASSERT_EQ(q.has_value(), n > 0);
        if (n == 0) continue;
        std::vector<double> s(oracle.begin(), oracle.end());
        std::sort(s.begin(), s.end());
        // std::llround also rounds half away from zero, so the oracle picks the same indices as
        // quantiles_of_sorted.
        auto idx = [&](double p) { return s[static_cast<size_t>(std::llround(p * double(s.size() - 1)))]; };
        EXPECT_EQ(*q, (LatencyQuantiles{idx(0.5), idx(0.9), idx(0.99)})) << n;
    }
}

TEST(Window, OldestSampleLeavesAfterCapacityPlusOne) {
    LatencyWindow w;
    w.record(1e9);  // would be every quantile's maximum if still held
    for (size_t i = 0; i < kLatencyWindowCapacity; ++i) w.record(static_cast<double>(i));
    auto q = w.quantiles();
    ASSERT_TRUE(q);
    // The 1e9 sample was pushed out, which leaves 0..8191, where each value equals its sorted
    // index, so p99 is element round(8109.09) = 8109.
    EXPECT_EQ(q->p99, std::round(0.99 * 8191));
    // After the wrap head_ is 1, so the oldest sample held is the first value of the loop.
    EXPECT_EQ(w.snapshot().front(), 0.0);
    EXPECT_EQ(w.snapshot().size(), kLatencyWindowCapacity);
}

TEST(Window, QuantilesAreCachedUntilNewSamplesArrive) {
    LatencyWindow w;
    // An empty window returns before sorting, so sort_count stays at zero.
    EXPECT_FALSE(w.quantiles());
    EXPECT_EQ(w.sort_count(), 0u);
    w.record(3.0);
    w.record(1.0);
    auto a = w.quantiles();
    // No record happens between the two calls, so counter_ still equals cache_counter_ and the
    // second call reads the cached copy.
    auto b = w.quantiles();
    EXPECT_EQ(a, b);
    EXPECT_EQ(w.sort_count(), 1u);
    w.record(2.0);
    EXPECT_EQ(w.quantiles(), (LatencyQuantiles{2.0, 3.0, 3.0}));
    EXPECT_EQ(w.sort_count(), 2u);
}

TEST(Window, ConcurrentRecordersAndReaders) {
    LatencyWindow w;
    constexpr int kThreads = 4, kPer = 5000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPer; ++i) {
                w.record(static_cast<double>(t));
                if (i % 1000 == 0) (void)w.quantiles();
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(w.total_recorded(), uint64_t{kThreads * kPer});
    auto snap = w.snapshot();
    // The 20000 samples overflow the 8192-slot ring, so the snapshot is full and holds only thread
    // ids.
    EXPECT_EQ(snap.size(), kLatencyWindowCapacity);
    for (double x : snap) EXPECT_TRUE(x >= 0 && x < kThreads);
    auto q = w.quantiles();
    ASSERT_TRUE(q);
    EXPECT_LE(q->p50, q->p90);
    EXPECT_LE(q->p90, q->p99);
}

TEST(Elapsed, SecondsAndNanosecondsInMicroseconds) {
    using namespace std::chrono;
    steady_clock::time_point t0{seconds(100)};
    // 1500 ms splits into 1 whole second and 5e8 nanoseconds, and 2500 ns into 0 seconds and 2500
    // nanoseconds.
    EXPECT_EQ(elapsed_microseconds(t0, t0 + milliseconds(1500)), 1500000.0);
    EXPECT_EQ(elapsed_microseconds(t0, t0 + nanoseconds(2500)), 2.5);
    EXPECT_EQ(elapsed_microseconds(t0 + seconds(1), t0), 0.0);
    EXPECT_GE(elapsed_microseconds_since(steady_clock::now()), 0.0);
}

TEST(MetricsServer, AlwaysFailsWithTheExporterMessage) {
    for (const char* addr : {kDefaultMetricsAddr, "", "0.0.0.0:1"}) {
        Status s = start_metrics_server(addr);
        ASSERT_FALSE(s.ok());
        // The literal is written out instead of being read from kStartMetricsServerError, so the
        // constant's text is pinned as well.
        EXPECT_EQ(s.error(),
                  "Failed to start metrics server: metrics: built without the Prometheus exporter; rebuild "
                  "with `--features prometheus` (or `grpc`/`full`) to enable the HTTP metrics endpoint");
    }
}

}  // namespace
}  // namespace velmor
