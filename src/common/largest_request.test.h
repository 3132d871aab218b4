// Replaces the global operator new of a test program to remember the largest
// single request, so a test can show that a refused build never asked for its
// huge arrays.  Include it in exactly one source file of a test program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<size_t> g_largest_request{0};

inline void note_request(size_t n) {
    size_t seen = g_largest_request.load(std::memory_order_relaxed);
    while (n > seen && !g_largest_request.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}

// Every plain form of new and delete, so that no pair mixes these with a
// sanitizer's own; all out of line, so the compiler does not pair malloc()
// and free() with new and delete expressions it can see through.
[[gnu::noinline]] void* operator new(size_t n) {
    note_request(n);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void* operator new(size_t n, const std::nothrow_t&) noexcept {
    note_request(n);
    return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace velmor::testing {

// The machine's physical memory in bytes (the bound the builders refuse above).
inline uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

// `build` must fail with std::bad_alloc without ever asking for 1 MiB or more
// at once: the size was refused before the arrays were requested.
template <class F>
void expect_refused_before_allocating(F&& build) {
    g_largest_request = 0;
    EXPECT_THROW(build(), std::bad_alloc);
    EXPECT_LT(g_largest_request.load(), size_t{1} << 20);
}

}  // namespace velmor::testing
