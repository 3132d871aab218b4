#include "core/metrics.h"

#include <algorithm>
#include <cmath>

namespace velmor {

LatencyQuantiles quantiles_of_sorted(const double* sorted, size_t n) {
    auto at = [&](double q) {
        // std::round rounds half away from zero; the index never exceeds n - 1.
        auto i = static_cast<size_t>(std::round(q * static_cast<double>(n - 1)));
        return sorted[std::min(i, n - 1)];
    };
    return {at(0.5), at(0.9), at(0.99)};
}

void LatencyWindow::record(double per_shot_us) {
    std::lock_guard lock(mu_);
    if (ring_.size() < kLatencyWindowCapacity) {
        // Grow geometrically but never past the window's capacity, so the
        // full ring is exactly one allocation that is then reused forever.
        if (ring_.size() == ring_.capacity())
            ring_.reserve(std::min(kLatencyWindowCapacity, std::max<size_t>(64, 2 * ring_.capacity())));
        ring_.push_back(per_shot_us);
    } else {
        ring_[head_] = per_shot_us;
        head_ = (head_ + 1) % kLatencyWindowCapacity;
    }
    counter_.fetch_add(1);
}

void LatencyWindow::copy_oldest_first(std::vector<double>& out) const {
    out.clear();
    out.reserve(ring_.size());
    out.insert(out.end(), ring_.begin() + static_cast<ptrdiff_t>(head_), ring_.end());
    out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<ptrdiff_t>(head_));
}

std::vector<double> LatencyWindow::snapshot() const {
    std::vector<double> out;
    std::lock_guard lock(mu_);
    copy_oldest_first(out);
    return out;
}

std::optional<LatencyQuantiles> LatencyWindow::quantiles() {
    // Read before any lock: a copy made while samples keep arriving is
    // labelled with this older value, so the next call rebuilds it.
    const uint64_t c = counter_.load();
    {
        std::lock_guard lock(cache_mu_);
        if (cache_valid_ && cache_counter_ == c && !cache_sorted_.empty())
            return quantiles_of_sorted(cache_sorted_.data(), cache_sorted_.size());
    }
    std::vector<double> copy;
    {
        std::lock_guard lock(mu_);
        if (ring_.empty()) return std::nullopt;
        copy_oldest_first(copy);
    }
    std::sort(copy.begin(), copy.end());
    sorts_.fetch_add(1);
    LatencyQuantiles q = quantiles_of_sorted(copy.data(), copy.size());
    {
        std::lock_guard lock(cache_mu_);
        cache_sorted_.swap(copy);
        cache_counter_ = c;
        cache_valid_ = true;
    }
    return q;
}

LatencyWindow& latency_window() {
    static LatencyWindow window;
    return window;
}

void record_latency_us(double per_shot_us) noexcept {
    try {
        latency_window().record(per_shot_us);
    } catch (...) {
        // Only the ring's first growth steps allocate; a sample lost to
        // memory exhaustion is not worth failing a decode over.
    }
}

void record_decode(uint64_t shots, double elapsed_us) noexcept {
    const uint64_t s = std::max<uint64_t>(shots, 1);
    // The request counter, batch histogram, throughput gauge and latency
    // histogram would be emitted here; with no recorder installed they are
    // no-ops and are left out.
    if (!std::isfinite(elapsed_us)) return;
    record_latency_us(elapsed_us / static_cast<double>(s));
}

std::optional<LatencyQuantiles> get_latency_quantiles() { return latency_window().quantiles(); }

double elapsed_microseconds(std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::time_point end) {
    if (end < start) return 0.0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    double secs = static_cast<double>(ns / 1000000000);
    double nanos = static_cast<double>(ns % 1000000000);
    return (secs + nanos / 1e9) * 1e6;
}

Status start_metrics_server(std::string_view) { return fail(kStartMetricsServerError); }

}  // namespace velmor
