/*
 * Tests the padded batch layout, its refusals and zeroed storage, and the address geometry. Layout
 * cases cover padding, zero-length axes and the largest shapes that still fit; refusals cover
 * padding overflow and products past INT64_MAX. Geometry is checked on a 64-aligned static buffer
 * at chosen offsets, on strided and empty views, and against a brute-force count of alignment and
 * prologue.
 */
#include "core/aligned_buffer.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace velmor {
namespace {

constexpr uint64_t kI64Max = static_cast<uint64_t>(INT64_MAX);

// {0, 5, 64} shows that columns are padded even with no shots. kI64Max - 63 is already a multiple
// of 64, so it is the largest single row.
TEST(AlignedBuffer, LayoutPadsColumnsToSixtyFour) {
    struct Case {
        uint64_t shots, n_checks, padded;
    } cases[] = {
        {3, 100, 128}, {2, 64, 64}, {2, 0, 0}, {0, 5, 64}, {0, 0, 0}, {1, 1, 64}, {4, 65, 128},
        {kI64Max, 0, 0},                  // zero-length axes do not count
        {1, kI64Max - 63, kI64Max - 63},  // largest single row that fits
        {0, uint64_t{1} << 62, uint64_t{1} << 62},
    };
    for (const auto& c : cases) {
        auto l = aligned_buffer_layout(c.shots, c.n_checks);
        ASSERT_TRUE(l.ok()) << c.shots << "x" << c.n_checks;
        EXPECT_EQ(l->shots, c.shots);
        EXPECT_EQ(l->padded_checks, c.padded);
        EXPECT_EQ(l->bytes, c.shots * c.padded);
    }
}

// {1, kI64Max} pads to 2^63, one past INT64_MAX, and {0, UINT64_MAX - 62} overflows when 63 is
// added.
TEST(AlignedBuffer, OversizedShapesAreRefused) {
    struct Case {
        uint64_t shots, n_checks;
    } cases[] = {
        {2, uint64_t{1} << 62},  // product 2^63
        {uint64_t{1} << 63, 0},  // one axis alone too long
        {0, uint64_t{1} << 63},
        {0, UINT64_MAX},          // n_checks + 63 overflows
        {0, UINT64_MAX - 62},
        {1, kI64Max},             // pads to 2^63
        {UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : cases) {
        auto l = aligned_buffer_layout(c.shots, c.n_checks);
        ASSERT_FALSE(l.ok()) << c.shots << "x" << c.n_checks;
        EXPECT_EQ(l.error(),
                  "array shape is too large: the product of non-zero axis lengths overflows the signed size "
                  "type (isize)");
        // Each refused layout also makes the buffer call fail; it returns before allocating.
        EXPECT_FALSE(make_aligned_syndrome_buffer(c.shots, c.n_checks).ok());
    }
}

TEST(AlignedBuffer, StorageIsZeroedAndWritable) {
    for (auto [shots, n_checks] : {std::pair<uint64_t, uint64_t>{3, 100}, {0, 5}, {2, 0}, {1, 64}}) {
        auto b = make_aligned_syndrome_buffer(shots, n_checks);
        ASSERT_TRUE(b.ok());
        ASSERT_NE(b->data, nullptr);
        const uint64_t n = b->layout.bytes;
        EXPECT_TRUE(std::all_of(b->data.get(), b->data.get() + n, [](uint8_t x) { return x == 0; }));
        // Writing every byte checks that the whole layout is backed by memory.
        std::fill(b->data.get(), b->data.get() + n, uint8_t{1});
    }
    // 2^63 bytes exceeds PTRDIFF_MAX, so the call throws before calloc is reached.
    EXPECT_THROW(allocate_zeroed_bytes(kI64Max + 1), std::bad_alloc);
}

// The offset into the 64-aligned buffer fixes the address remainder. Offset 48 gives alignment 16
// and prologue 16; offset 128 sits on a boundary.
TEST(Geometry, ContiguousViewsReportTheirAddress) {
    alignas(64) static uint8_t buf[256];
    struct Case {
        size_t offset;
        uint64_t alignment;
        bool simd_aligned;
        uint64_t prologue;
    } cases[] = {
        {0, 64, true, 0}, {1, 1, false, 63}, {2, 2, false, 62}, {4, 4, false, 60},
        {8, 8, false, 56}, {32, 32, false, 32}, {48, 16, false, 16}, {128, 64, true, 0},
    };
    for (const auto& c : cases) {
        BufferGeometry expected{true, 100, c.alignment, c.simd_aligned, c.prologue, 64};
        EXPECT_EQ(syndrome_buffer_geometry(buf + c.offset, 100, true), expected) << c.offset;
        EXPECT_EQ(syndrome_buffer_geometry_strided(buf + c.offset, 100, 1), expected) << c.offset;
    }
}

TEST(Geometry, StridedAndEmptyArrays) {
    alignas(64) static uint8_t buf[256];
    // Steps of 2 and -1 both report non-contiguous, with the alignment fields zeroed.
    EXPECT_EQ(syndrome_buffer_geometry_strided(buf, 50, 2), (BufferGeometry{false, 50, 0, false, 0, 64}));
    EXPECT_EQ(syndrome_buffer_geometry_strided(buf + 3, 10, -1), (BufferGeometry{false, 10, 0, false, 0, 64}));
    EXPECT_EQ(syndrome_buffer_geometry(buf, 7, false), (BufferGeometry{false, 7, 0, false, 0, 64}));
    // One element is contiguous whatever its step.
    EXPECT_EQ(syndrome_buffer_geometry_strided(buf + 1, 1, 2), (BufferGeometry{true, 1, 1, false, 63, 64}));
    // Empty arrays report on the placeholder address 1, in any layout.
    const BufferGeometry empty{true, 0, 1, false, 63, 64};
    EXPECT_EQ(syndrome_buffer_geometry(buf, 0, true), empty);
    EXPECT_EQ(syndrome_buffer_geometry(nullptr, 0, false), empty);
    EXPECT_EQ(syndrome_buffer_geometry_strided(buf, 0, 5), empty);
}

TEST(Geometry, AddressRulesMatchBruteForce) {
    // The brute force doubles p while the address is divisible by 2p, stopping at 64, and counts
    // bytes up to the next multiple of 64.
    for (uintptr_t a = 1; a <= 1024; ++a) {
        uint64_t p = 1;
        while (p < 64 && a % (2 * p) == 0) p *= 2;
        EXPECT_EQ(address_alignment(a), p) << a;
        uint64_t pro = 0;
        while ((a + pro) % 64 != 0) ++pro;
        EXPECT_EQ(prologue_bytes(a), pro) << a;
    }
    // Address 0 is divisible by every power of two, so it reports the cap of 64.
    EXPECT_EQ(address_alignment(0), 64u);
}

}  // namespace
}  // namespace velmor
