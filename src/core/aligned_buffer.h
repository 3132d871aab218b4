// Syndrome batches whose row stride is a multiple of the 64-byte vector
// width, and a report of how a byte array sits relative to that width.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/result.h"

namespace velmor {

inline constexpr uint64_t kSimdAlign = 64;

// n_checks rounded up to a multiple of 64 (0 stays 0); nullopt when the
// rounding itself overflows 64 bits.
std::optional<uint64_t> padded_checks(uint64_t n_checks);

struct AlignedBufferLayout {
    uint64_t shots;
    uint64_t padded_checks;  // columns, and the row stride in bytes
    uint64_t bytes;          // shots * padded_checks
};

// Refusal of a batch whose element count does not fit a signed 64-bit size
// (an internal-failure exception in Python).
inline constexpr const char* kBufferShapeTooLargeError =
    "array shape is too large: the product of non-zero axis lengths overflows the signed size type (isize)";

// Shape (shots, padded_checks) with strides (padded_checks, 1).  Fails with
// kBufferShapeTooLargeError when padding overflows or the product of the
// non-zero sizes exceeds INT64_MAX.
Result<AlignedBufferLayout> aligned_buffer_layout(uint64_t shots, uint64_t n_checks);

struct FreeDeleter {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
};
// Memory released with std::free, so ownership can pass to a capsule that
// frees it when the array dies.
using ZeroedBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

// Zero-filled bytes (at least one byte is allocated so the pointer is never
// null); throws std::bad_alloc when the memory cannot be had.
ZeroedBytes allocate_zeroed_bytes(uint64_t bytes);

struct AlignedSyndromeBuffer {
    AlignedBufferLayout layout;
    ZeroedBytes data;
};

// Layout plus its zero-filled storage; a layout failure is returned, an
// allocation failure throws std::bad_alloc.
Result<AlignedSyndromeBuffer> make_aligned_syndrome_buffer(uint64_t shots, uint64_t n_checks);

// What syndrome_buffer_geometry reports, field order = the dict's key order.
struct BufferGeometry {
    bool contiguous;
    uint64_t len;
    uint64_t alignment;  // largest power of two dividing the address, capped at 64; 0 if non-contiguous
    bool simd_aligned;
    uint64_t prologue_bytes;  // bytes before the next 64-byte boundary (0 when on one)
    uint64_t simd_align = kSimdAlign;
    bool operator==(const BufferGeometry&) const = default;
};
inline constexpr const char* kBufferGeometryKeys[6] = {"contiguous",   "len",            "alignment",
                                                       "simd_aligned", "prologue_bytes", "simd_align"};

// Geometry of a one-dimensional byte array.  `contiguous` is the NumPy test
// (aligned and C- or Fortran-contiguous).  An empty array reports on the
// placeholder address 1, not on its data pointer.
BufferGeometry syndrome_buffer_geometry(const void* data, uint64_t len, bool contiguous);

// The same for a view given by its byte step: a one-dimensional uint8 array
// is contiguous when it has at most one element or a step of one byte.
BufferGeometry syndrome_buffer_geometry_strided(const void* data, uint64_t len, int64_t stride_bytes);

// The address rules alone.
uint64_t address_alignment(uintptr_t address);
uint64_t prologue_bytes(uintptr_t address);

}  // namespace velmor
