// The wyrand generator: cheap, and its stream is fixed by the seed alone.
#pragma once

#include <cstdint>

namespace velmor {

struct Wyrand {
    uint64_t s;
    uint64_t next() {
        s += 0x2d358dccaa6c78a5ULL;
        const unsigned __int128 t = static_cast<unsigned __int128>(s) * (s ^ 0x8bb84b93962eacc9ULL);
        return static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t);
    }
    // Uniform in [0, 1); the conversion can round up to exactly 1.0, which is drawn again.
    double uniform() {
        for (;;) {
            const double u = static_cast<double>(next() >> 1) * 1.0842021724855044e-19;  // 2^-63
            if (u < 1.0) return u;
        }
    }
};

}  // namespace velmor
