// Monotonic stopwatch in microseconds: (s + ns / 1e9) * 1e6, 0 if the clock
// went backwards.
#pragma once

#include <cstdint>

namespace velmor {

class Stopwatch {
public:
    Stopwatch();
    double elapsed_us() const;
private:
    int64_t start_s_;
    int64_t start_ns_;
};

}  // namespace velmor
