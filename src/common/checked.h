// Checked size arithmetic for every size that comes from input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

#include <unistd.h>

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


// Resize a vector to a count computed from input; a count no vector can hold
// is an allocation failure (MemoryError in Python), never a length_error.
template <class V>
inline void resize_checked(V& v, uint64_t count) {
    if (count > v.max_size()) throw std::bad_alloc();
    v.resize(static_cast<size_t>(count));
}

// a * b for sizes from input; a product that overflows cannot be allocated.
inline uint64_t mul_or_bad_alloc(uint64_t a, uint64_t b) {
    auto r = checked_mul(a, b);
    if (!r) throw std::bad_alloc();
    return *r;
}

inline uint64_t add_or_bad_alloc(uint64_t a, uint64_t b) {
    auto r = checked_add(a, b);
    if (!r) throw std::bad_alloc();
    return *r;
}

// Refuses (std::bad_alloc) a request larger than the machine's physical
// memory before any allocation: such a request would be granted lazily by
// the kernel and end in the out-of-memory killer while being filled.
inline void require_memory(uint64_t bytes) {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 && bytes / static_cast<uint64_t>(page) > static_cast<uint64_t>(pages))
        throw std::bad_alloc();
}

}  // namespace velmor
