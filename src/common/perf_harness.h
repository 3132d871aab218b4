// Timing and sampling shared by the *.perf.cpp programs; no library or test
// includes it.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmor::perf {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}
inline double us_since(Clock::time_point t0) { return seconds_since(t0) * 1e6; }

// Seconds taken by one call of f.
template <class F>
double time_once(F&& f) {
    const auto t0 = Clock::now();
    f();
    return seconds_since(t0);
}

// One call of f and its result; the result is destroyed after the clock
// stops, as when the caller had kept it in a local.
template <class R>
struct Timed {
    double seconds;
    R value;
};
template <class F>
auto timed(F&& f) {
    const auto t0 = Clock::now();
    Timed<std::invoke_result_t<F&>> out{0.0, f()};
    out.seconds = seconds_since(t0);
    return out;
}

// The fastest of `repeat` calls, in seconds: the run least disturbed by the
// rest of the machine.
template <class F>
double best_of(int repeat, F&& f) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) best = std::min(best, time_once(f));
    return best;
}

// Calls f at least once, until min_seconds have passed or max_calls calls
// were made.
struct Rate {
    int calls = 0;
    double seconds = 0;
    double per_call() const { return seconds / calls; }
    double per_second(double units_per_call = 1) const { return units_per_call * calls / seconds; }
};
template <class F>
Rate run_for(double min_seconds, F&& f, int max_calls = INT_MAX) {
    Rate r;
    const auto t0 = Clock::now();
    do {
        f();
        ++r.calls;
    } while (seconds_since(t0) < min_seconds && r.calls < max_calls);
    r.seconds = seconds_since(t0);
    return r;
}

// Mean and order statistics of per-call samples (p50 = sorted[n / 2],
// p99 = sorted[n * 99 / 100]); samples must not be empty.
struct Summary {
    double mean, p50, p99, max;
};
inline Summary summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double x : samples) sum += x;
    const size_t n = samples.size();
    return {sum / double(n), samples[n / 2], samples[n * 99 / 100], samples.back()};
}

// Syndromes of independent flips of each qubit with probability p, one row of
// checks.size() bytes per shot.  Each shot draws its qubits in order from
// rng, so a seed gives the same rows as the programs' earlier samplers.
template <class Checks>
std::vector<uint8_t> iid_syndromes(const Checks& checks, uint64_t n_qubits, size_t shots, double p,
                                   std::mt19937_64& rng) {
    std::bernoulli_distribution flip(p);
    const size_t m = checks.size();
    std::vector<uint8_t> out(shots * m, 0), err(n_qubits);
    for (size_t s = 0; s < shots; ++s) {
        for (auto& e : err) e = flip(rng);
        for (size_t c = 0; c < m; ++c) {
            uint8_t parity = 0;
            for (auto q : checks[c]) parity ^= err[q];
            out[s * m + c] = parity;
        }
    }
    return out;
}

}  // namespace velmor::perf
