/*
 * Reads CLOCK_MONOTONIC when built and on each elapsed_us call, subtracting seconds and
 * nanoseconds apart.
 */
#include "common/stopwatch.h"

#include <ctime>

namespace velmor {

Stopwatch::Stopwatch() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    start_s_ = ts.tv_sec;
    start_ns_ = ts.tv_nsec;
}

double Stopwatch::elapsed_us() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t s = ts.tv_sec - start_s_;
    int64_t ns = ts.tv_nsec - start_ns_;
    // Borrow a second: start 1.9 s, now 2.1 s gives s=1, ns=-8e8, then s=0, ns=2e8, so 200000 µs.
    if (ns < 0) {
        ns += 1000000000;
        s -= 1;
    }
    if (s < 0) return 0.0;
    return (static_cast<double>(s) + static_cast<double>(ns) / 1e9) * 1e6;
}

}  // namespace velmor
