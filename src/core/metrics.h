// Decode latency: the process-wide window of the most recent per-shot
// latencies and its quantiles.  No metrics exporter is linked in, so the
// counters and histograms a decode would emit have no observable effect and
// are not kept; the window is the only observable state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmor {

inline constexpr size_t kLatencyWindowCapacity = 8192;

struct LatencyQuantiles {
    double p50;
    double p90;
    double p99;
    bool operator==(const LatencyQuantiles&) const = default;
};

// Element round(q * (n - 1)) (half away from zero) of an ascending array of
// n >= 1 values, for q = 0.5, 0.9, 0.99.
LatencyQuantiles quantiles_of_sorted(const double* sorted, size_t n);

// A bounded FIFO of per-shot latency samples with a cached sorted copy.
// The process uses one instance (latency_window()); separate instances exist
// so the behaviour can be exercised in isolation.
class LatencyWindow {
public:
    LatencyWindow() = default;
    LatencyWindow(const LatencyWindow&) = delete;
    LatencyWindow& operator=(const LatencyWindow&) = delete;

    // Appends one sample, dropping the oldest when full.  Allocation-free
    // once the ring has grown to full capacity.
    void record(double per_shot_us);

    // (p50, p90, p99) over the samples held, or nullopt when none were ever
    // recorded.  Sorts only when samples arrived since the last call.
    std::optional<LatencyQuantiles> quantiles();

    // Samples ever recorded (keeps counting after the window is full).
    uint64_t total_recorded() const { return counter_.load(); }
    // Samples currently held, oldest first.
    std::vector<double> snapshot() const;
    // How many times quantiles() had to copy and sort the window.
    uint64_t sort_count() const { return sorts_.load(); }

private:
    mutable std::mutex mu_;
    std::vector<double> ring_;  // grows to kLatencyWindowCapacity, never shrinks
    size_t head_ = 0;           // index of the oldest sample once the ring is full
    std::atomic<uint64_t> counter_{0};

    std::mutex cache_mu_;
    bool cache_valid_ = false;
    uint64_t cache_counter_ = 0;
    std::vector<double> cache_sorted_;
    std::atomic<uint64_t> sorts_{0};

    void copy_oldest_first(std::vector<double>& out) const;  // requires mu_
};

// The process-wide window read by get_latency_quantiles.
LatencyWindow& latency_window();

// Enters one decode call: `shots` shots (0 counts as 1) that took `elapsed_us`
// microseconds in all.  A non-finite time enters nothing.  Never fails; any
// thread, with or without the interpreter lock.
void record_decode(uint64_t shots, double elapsed_us) noexcept;

// The sample step of record_decode: one per-shot latency into the window.
void record_latency_us(double per_shot_us) noexcept;

// What get_latency_quantiles returns: nullopt maps to None.
std::optional<LatencyQuantiles> get_latency_quantiles();

// Latency of a call as the decoders measure it: (whole seconds +
// nanoseconds / 1e9) * 1e6, and 0 when the clock went backwards.
double elapsed_microseconds(std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::time_point end);
inline double elapsed_microseconds_since(std::chrono::steady_clock::time_point start) {
    return elapsed_microseconds(start, std::chrono::steady_clock::now());
}

// start_metrics_server: the address is accepted and ignored; the call always
// fails (RuntimeError in Python) with kStartMetricsServerError.
inline constexpr const char* kStartMetricsServerError =
    "Failed to start metrics server: metrics: built without the Prometheus exporter; rebuild with "
    "`--features prometheus` (or `grpc`/`full`) to enable the HTTP metrics endpoint";
inline constexpr const char* kDefaultMetricsAddr = "127.0.0.1:9090";
Status start_metrics_server(std::string_view addr);

}  // namespace velmor
