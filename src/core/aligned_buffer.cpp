/*
 * Computes padded row layouts for syndrome batches, allocates their zeroed storage and reports
 * where a byte array sits relative to the 64-byte boundary. make_aligned_syndrome_buffer validates
 * the layout first and allocates only when the layout fits. The geometry functions reduce an
 * address to its alignment and to the number of bytes before the next boundary.
 */
#include "core/aligned_buffer.h"

#include <cstddef>
#include <cstdint>
#include <new>

#include "common/checked.h"

namespace velmor {

std::optional<uint64_t> padded_checks(uint64_t n_checks) {
    auto up = checked_add<uint64_t>(n_checks, kSimdAlign - 1);
    if (!up) return std::nullopt;
    // Adds 63, then rounds down: 100 + 63 = 163, 163 / 64 = 2, and 2 * 64 = 128.
    return *up / kSimdAlign * kSimdAlign;
}

Result<AlignedBufferLayout> aligned_buffer_layout(uint64_t shots, uint64_t n_checks) {
    auto padded = padded_checks(n_checks);
    if (!padded) return fail(kBufferShapeTooLargeError);
    // Zero-length axes do not count, so (0, 2^62) is as valid as (2^62, 0);
    // a single axis must still fit on its own.
    uint64_t product = 1;
    for (uint64_t axis : {shots, *padded}) {
        if (axis == 0) continue;
        auto p = checked_mul(product, axis);
        if (!p || *p > static_cast<uint64_t>(INT64_MAX)) return fail(kBufferShapeTooLargeError);
        product = *p;
    }
    // bytes cannot overflow here: it is 0 when either axis is zero, and the checked product
    // otherwise.
    return AlignedBufferLayout{shots, *padded, shots * *padded};
}

ZeroedBytes allocate_zeroed_bytes(uint64_t bytes) {
    // No object may exceed PTRDIFF_MAX bytes; refuse before asking the allocator.
    if (bytes > static_cast<uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
    // An empty buffer asks calloc for one byte so that the pointer is non-null.
    void* p = std::calloc(bytes == 0 ? 1 : static_cast<size_t>(bytes), 1);
    if (!p) throw std::bad_alloc();
    return ZeroedBytes(static_cast<uint8_t*>(p));
}

Result<AlignedSyndromeBuffer> make_aligned_syndrome_buffer(uint64_t shots, uint64_t n_checks) {
    auto layout = aligned_buffer_layout(shots, n_checks);
    if (!layout) return Failure{layout.error()};
    return AlignedSyndromeBuffer{*layout, allocate_zeroed_bytes(layout->bytes)};
}

uint64_t address_alignment(uintptr_t address) {
    if (address == 0) return kSimdAlign;
    // In two's complement this keeps only the lowest set bit, so address 48 gives 16.
    uint64_t lowest = address & (~address + 1);
    return lowest < kSimdAlign ? lowest : kSimdAlign;
}

uint64_t prologue_bytes(uintptr_t address) {
    uint64_t rem = address % kSimdAlign;
    return rem == 0 ? 0 : kSimdAlign - rem;
}

BufferGeometry syndrome_buffer_geometry(const void* data, uint64_t len, bool contiguous) {
    if (len == 0 || (contiguous && data != nullptr)) {
        // Empty arrays use address 1, which gives alignment 1, not aligned, and prologue 63.
        const uintptr_t addr = len == 0 ? 1 : reinterpret_cast<uintptr_t>(data);
        return BufferGeometry{true, len, address_alignment(addr), addr % kSimdAlign == 0, prologue_bytes(addr)};
    }
    return BufferGeometry{false, len, 0, false, 0};
}

BufferGeometry syndrome_buffer_geometry_strided(const void* data, uint64_t len, int64_t stride_bytes) {
    return syndrome_buffer_geometry(data, len, len <= 1 || stride_bytes == 1);
}

}  // namespace velmor
