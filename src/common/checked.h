// Checked size arithmetic for every size that comes from input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmor {

template <class T>
inline std::optional<T> checked_mul(T a, T b) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

template <class T>
inline std::optional<T> checked_add(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// Saturating float -> integer conversions: NaN gives 0, out-of-range values clamp.
inline int64_t saturate_to_i64(double x) {
    if (x != x) return 0;
    if (x >= 9223372036854775807.0) return INT64_MAX;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(x);
}

inline uint64_t saturate_to_u64(double x) {
    if (x != x || x <= 0.0) return 0;
    if (x >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

}  // namespace velmor
