/*
 * Compiles CUDA source text to PTX through a passed-in NVRTC table and keeps every result in a
 * process-wide cache. The cache is keyed by the source's 64-bit hash and the target compute
 * capability. compile_cuda_source first looks up the cache under its poisonable lock, then
 * compiles outside the lock, then stores the PTX under the lock again. A ProgramGuard destroys the
 * NVRTC program on any early return. compile_cuda_kernels applies this to the embedded kernel
 * text.
 */
#include "gpu/cuda_kernels.h"

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "common/poison_mutex.h"
#include "common/utf8.h"

namespace velmor::gpu {

extern const char kVelmorCudaKernelsText[];
extern const size_t kVelmorCudaKernelsTextSize;

std::string_view cuda_kernel_source() { return {kVelmorCudaKernelsText, kVelmorCudaKernelsTextSize}; }

// Each byte is xored in and then multiplied, so the hash depends on both the bytes and their
// order.
uint64_t fnv1a64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

namespace {

using PtxKey = std::tuple<uint64_t, int32_t, int32_t>;

// A lock that stays refused once a holder left it by an exception, so that
// no caller reads a map left half-updated.
struct PtxCache {
    PoisonMutex mutex;
    std::map<PtxKey, std::vector<char>> entries;
};

PtxCache& ptx_cache() {
    static PtxCache* cache = new PtxCache;  // lives to the end of the process
    return *cache;
}

constexpr const char* kPoisoned = "PTX cache lock poisoned: poisoned lock: another task failed inside";

// Runs f under the cache lock; an exception leaving f poisons the lock.
template <class F>
auto with_cache(F&& f) -> decltype(f(ptx_cache())) {
    PtxCache& c = ptx_cache();
    return with_poison_lock(c.mutex, kPoisoned, [&] { return f(c); });
}

// The explicit destroy paths below set prog to null, so the guard never destroys the same program
// twice.
struct ProgramGuard {
    const NvrtcApi& api;
    nvrtcProgram prog = nullptr;
    ~ProgramGuard() {
        if (prog) api.nvrtcDestroyProgram(&prog);
    }
};

}  // namespace

Result<std::vector<char>> compile_cuda_source(const NvrtcApi& api, std::string_view source, int32_t major,
                                              int32_t minor) {
    const PtxKey key{fnv1a64(source), major, minor};
    auto hit = with_cache([&](PtxCache& c) -> Result<std::vector<char>> {
        auto it = c.entries.find(key);
        // An empty error marks a cache miss. A non-empty error can only be the poisoned-lock text,
        // which is returned to the caller.
        if (it == c.entries.end()) return fail("");
        return it->second;
    });
    if (hit) return hit;
    if (!hit.error().empty()) return hit;

    // nvrtcCreateProgram reads a C string, so an embedded NUL would silently cut the source short.
    // It is refused here with its position.
    if (auto pos = source.find('\0'); pos != std::string_view::npos)
        return fail("CUDA source contains NUL: nul byte found in provided data at position: " + std::to_string(pos));
    const std::string text(source);

    ProgramGuard guard{api};
    if (auto s = check_nvrtc_result(
            api, api.nvrtcCreateProgram(&guard.prog, text.c_str(), kKernelProgramName, 0, nullptr, nullptr),
            "nvrtcCreateProgram");
        !s) {
        // A failed create leaves nothing to destroy.
        guard.prog = nullptr;
        return fail(s.error());
    }

    // For example, major 8 and minor 6 give "--gpu-architecture=compute_86".
    const std::string arch = "--gpu-architecture=compute_" + std::to_string(major) + std::to_string(minor);
    const char* options[] = {arch.c_str(), "--std=c++17"};
    if (nvrtcResult r = api.nvrtcCompileProgram(guard.prog, 2, options); r != 0) {
        std::string log;
        size_t log_size = 0;
        // The log size counts the terminating NUL, so a size of 1 means an empty log. repair_utf8
        // makes the driver's bytes usable in the message.
        if (api.nvrtcGetProgramLogSize(guard.prog, &log_size) == 0 && log_size >= 2) {
            std::vector<char> buf(log_size, '\0');
            if (api.nvrtcGetProgramLog(guard.prog, buf.data()) == 0) log = repair_utf8(buf.data());
        }
        api.nvrtcDestroyProgram(&guard.prog);
        guard.prog = nullptr;
        std::string msg = "nvrtcCompileProgram failed: " + nvrtc_error_text(api, r);
        if (!log.empty()) msg += "\n" + log;
        return fail(msg);
    }

    size_t ptx_size = 0;
    if (auto s = check_nvrtc_result(api, api.nvrtcGetPTXSize(guard.prog, &ptx_size), "nvrtcGetPTXSize"); !s)
        return fail(s.error());
    std::vector<char> ptx(ptx_size, '\0');
    if (auto s = check_nvrtc_result(api, api.nvrtcGetPTX(guard.prog, ptx.data()), "nvrtcGetPTX"); !s)
        return fail(s.error());
    // The destroy result is checked here, unlike in the guard, so a failed destroy fails the call
    // and nothing is cached.
    nvrtcResult destroyed = api.nvrtcDestroyProgram(&guard.prog);
    guard.prog = nullptr;
    if (auto s = check_nvrtc_result(api, destroyed, "nvrtcDestroyProgram"); !s) return fail(s.error());

    // The map keeps its own copy of the PTX. If two callers compiled the same key concurrently,
    // the later store replaces the earlier one.
    return with_cache([&](PtxCache& c) -> Result<std::vector<char>> {
        c.entries.insert_or_assign(key, ptx);
        return std::move(ptx);
    });
}

Result<std::vector<char>> compile_cuda_kernels(const NvrtcApi& api, int32_t major, int32_t minor) {
    return compile_cuda_source(api, cuda_kernel_source(), major, minor);
}

}  // namespace velmor::gpu
