/*
 * Stands in for the CUDA driver in tests, keeping all state in one global State behind a recursive
 * mutex. That state holds the device settings, a memory budget, allocations backed by host
 * buffers, contexts, modules, streams, per-entry call counts and a text log. Each entry point
 * first goes through FAKE_ENTER, which counts and logs the call and may return a failure set up
 * with fake_cuda_fail before the entry checks its arguments. Kernel launches are checked against
 * live allocations and then run by a host kernel found by name. The control functions reset,
 * configure and inspect the state, and fake_driver_api bundles the entries into a CudaDriverApi.
 */
#include "gpu/testing/fake_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "gpu/testing/fake_driver_entries.h"
#include "gpu/testing/host_kernels.h"

namespace velmor::gpu::testing {
namespace {

// Result codes the fake returns; error_table below gives the name and text for each of them.
constexpr CUresult kSuccess = 0, kInvalidValue = 1, kOutOfMemory = 2, kNotInitialized = 3, kInvalidDevice = 101,
                   kInvalidImage = 200, kInvalidContext = 201, kNoBinaryForGpu = 209, kInvalidHandle = 400,
                   kNotFound = 500, kIllegalAddress = 700;

// Matches calls number first through first + times - 1 of one entry; times 0 matches every call
// from first on, and code is then returned instead of running the entry.
struct FailRule {
    std::string entry;
    uint64_t first = 0;  // call number (per entry) of the first failure
    uint64_t times = 1;  // 0: forever
    CUresult code = 0;
};

// A host buffer whose own address serves as the device pointer, so copies are plain memcpy and
// host kernels read it directly.
struct Alloc {
    uint64_t bytes = 0;
    bool managed = false;
    CUcontext context = nullptr;
    std::unique_ptr<unsigned char[]> data;
};

// entries come from the PTX's .entry lines, and the address of each heap string in functions is
// the CUfunction handle, stable for as long as the module lives.
struct Module {
    CUcontext context = nullptr;
    std::set<std::string> entries;
    std::map<std::string, std::unique_ptr<std::string>> functions;  // handle = address of the name
};

// Defaults of one device, capability 8.6 and 1 GiB, which fake_cuda_reset restores; allocated is
// the sum of live allocation sizes.
struct State {
    std::recursive_mutex mutex;
    bool initialized = false;
    int devices = 1, major = 8, minor = 6;
    uint64_t total = uint64_t{1} << 30;
    std::vector<FailRule> rules;
    std::map<std::string, uint64_t> calls;
    std::vector<std::string> log;
    std::map<uintptr_t, Alloc> allocs;  // by address
    uint64_t allocated = 0;
    std::set<CUcontext> contexts;
    std::map<CUmodule, std::unique_ptr<Module>> modules;
    std::map<CUstream, std::pair<uint64_t, CUcontext>> streams;  // stream -> id, context
    uint64_t next_stream = 1;
    uint64_t launches = 0;
};

State& st() {
    static State* s = new State;  // outlives every static that might still call in
    return *s;
}

// Per thread; set by cuCtxCreate_v2 and cuCtxSetCurrent and checked by context_ok.
thread_local CUcontext current = nullptr;

// Counts the call, logs it and returns an injected failure (0 when none).
CUresult enter(State& s, const char* entry, const std::string& detail = {}) {
    // n is the 1-based count for this entry including this call; a rule with first 5 and times 2
    // fires on calls 5 and 6.
    const uint64_t n = ++s.calls[entry];
    s.log.push_back(detail.empty() ? std::string(entry) : std::string(entry) + " " + detail);
    for (const FailRule& r : s.rules)
        if (r.entry == entry && n >= r.first && (r.times == 0 || n < r.first + r.times)) return r.code;
    return kSuccess;
}

// Declares s and the lock in the entry's own scope, so the whole body runs locked and injected
// codes win over any argument check.
#define FAKE_ENTER(...)                                        \
    State& s = st();                                           \
    std::lock_guard lock(s.mutex);                             \
    if (CUresult injected_ = enter(s, __VA_ARGS__); injected_) \
        return injected_;

// A context counts only while one is current and it has not been destroyed.
bool context_ok(State& s) { return current && s.contexts.count(current); }

// The allocation holding [p, p + bytes), or null.
Alloc* find_range(State& s, uint64_t p, uint64_t bytes) {
    // upper_bound finds the first allocation starting after p; stepping back gives the last one
    // starting at or before p.
    auto it = s.allocs.upper_bound(static_cast<uintptr_t>(p));
    if (it == s.allocs.begin()) return nullptr;
    --it;
    const uint64_t base = it->first;
    // Compared by subtraction so p + bytes is never formed: with base 1000 and 16 bytes, (1008, 8)
    // fits, (1008, 9) does not, and (1016, 0) is accepted.
    if (p < base || p - base > it->second.bytes || bytes > it->second.bytes - (p - base)) return nullptr;
    return &it->second;
}

void free_alloc(State& s, std::map<uintptr_t, Alloc>::iterator it) {
    // Keeps allocated in step so the budget and cuMemGetInfo_v2 see the freed bytes.
    s.allocated -= it->second.bytes;
    s.allocs.erase(it);
}

CUresult allocate(State& s, CUdeviceptr* out, size_t bytes, bool managed) {
    if (!out || bytes == 0) return kInvalidValue;
    if (!context_ok(s)) return kInvalidContext;
    // Free space is clamped at zero when fake_cuda_set_memory lowered total below what is
    // allocated, so with total 100 and 120 allocated every request fails.
    if (bytes > s.total - std::min(s.total, s.allocated)) return kOutOfMemory;
    Alloc a;
    a.bytes = bytes;
    a.managed = managed;
    a.context = current;
    // nothrow turns a host allocation failure into the out-of-memory code instead of an exception.
    a.data.reset(new (std::nothrow) unsigned char[bytes]);
    if (!a.data) return kOutOfMemory;
    std::memset(a.data.get(), 0xA5, bytes);  // device memory starts as garbage
    const auto addr = reinterpret_cast<uintptr_t>(a.data.get());
    s.allocated += bytes;
    s.allocs.emplace(addr, std::move(a));
    *out = addr;
    return kSuccess;
}

// The null stream shows as stream=0, unknown handles as "?", and created streams by their id from
// 1 in creation order.
std::string stream_tag(State& s, CUstream stream) {
    if (!stream) return "stream=0";
    auto it = s.streams.find(stream);
    return "stream=" + (it == s.streams.end() ? std::string("?") : std::to_string(it->second.first));
}

// The union-find kernel's arguments must lie inside live allocations.
CUresult check_uf_launch(State& s, Dim3 grid, Dim3 block, void** p, std::string* detail) {
    // Each params entry points at an argument's value; the indices follow the kernel's parameter
    // order.
    auto u32 = [&](int i) { return *static_cast<uint32_t*>(p[i]); };
    auto ptr = [&](int i) { return *static_cast<uint64_t*>(p[i]); };
    const uint64_t nq = u32(7), nc = u32(8), nn = u32(9), ne = u32(10), batch = u32(11);
    *detail += " batch=" + std::to_string(batch);
    if (nn != nc + 1) return kInvalidValue;
    // Widened to 64 bits before the product; grid 2 with block 64 covers a batch of up to 128.
    if (static_cast<uint64_t>(grid.x) * block.x < batch) return kInvalidValue;
    // The least byte size each pointer argument must cover; with batch 8 and nc 10, argument 0
    // needs 80 bytes.
    const struct {
        int index;
        uint64_t bytes;
        bool optional;
    } ranges[] = {
        {0, batch * nc, false},          {1, ne * 4, false},
        {2, ne * 4, false},              {3, ne * 4, false},
        {4, batch * nq, false},          {5, batch * (6 * nn + 1 + 4 * ne) * 4, false},
        {6, batch * (5 * nn + ne), false}, {12, ne * 4, true},
        {13, batch * ne * 4, true},
    };
    for (const auto& r : ranges) {
        const uint64_t v = ptr(r.index);
        if (v == 0 && r.optional) continue;
        if (!find_range(s, v, r.bytes)) return kIllegalAddress;
    }
    // Argument 13 is required whenever argument 12 is given.
    if (ptr(12) != 0 && ptr(13) == 0) return kIllegalAddress;
    return kSuccess;
}

// The BP-OSD kernel's arguments must lie inside live allocations.
CUresult check_bp_launch(State& s, Dim3 grid, Dim3 block, void** p, std::string* detail) {
    auto u32 = [&](int i) { return uint64_t{*static_cast<uint32_t*>(p[i])}; };
    auto ptr = [&](int i) { return *static_cast<uint64_t*>(p[i]); };
    const uint64_t nq = u32(8), nc = u32(9), tc = u32(10), tq = u32(11), batch = u32(21);
    // Equals ceil((nq + 1) / 32), so nq 64 gives 3 words.
    const uint64_t words = (nq + 32) / 32;
    *detail += " batch=" + std::to_string(batch) + " iterations=" + std::to_string(u32(12));
    if (static_cast<uint64_t>(grid.x) * block.x < batch) return kInvalidValue;
    // Unlike the union-find check, every pointer here is required, and a zero pointer fails the
    // range lookup.
    const std::pair<int, uint64_t> ranges[] = {
        {0, batch * nc},      {1, tc * 4},          {2, (nc + 1) * 4},     {3, tq * 4},
        {4, (nq + 1) * 4},    {5, tc * 4},          {6, tq * 4},           {13, batch * nq},
        {14, batch * nq * 4}, {15, batch * tc * 4}, {16, batch * tq * 4},  {17, batch * nq * 4},
        {18, nc * nq},        {19, batch * nc},     {20, batch * nc * words * 4},
    };
    for (const auto& [index, bytes] : ranges)
        if (!find_range(s, ptr(index), bytes)) return kIllegalAddress;
    return kSuccess;
}

// Looked up by cuGetErrorName and cuGetErrorString; codes missing from it yield null and
// invalid-value.
const std::map<CUresult, std::pair<const char*, const char*>>& error_table() {
    static const std::map<CUresult, std::pair<const char*, const char*>> t = {
        {0, {"CUDA_SUCCESS", "no error"}},
        {1, {"CUDA_ERROR_INVALID_VALUE", "invalid argument"}},
        {2, {"CUDA_ERROR_OUT_OF_MEMORY", "out of memory"}},
        {3, {"CUDA_ERROR_NOT_INITIALIZED", "initialization error"}},
        {46, {"CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA-capable device(s) is/are busy or unavailable"}},
        {100, {"CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"}},
        {101, {"CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"}},
        {200, {"CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"}},
        {201, {"CUDA_ERROR_INVALID_CONTEXT", "invalid device context"}},
        {209, {"CUDA_ERROR_NO_BINARY_FOR_GPU", "no kernel image is available for execution on the device"}},
        {400, {"CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"}},
        {500, {"CUDA_ERROR_NOT_FOUND", "named symbol not found"}},
        {700, {"CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"}},
        {719, {"CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"}},
    };
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Controls

void fake_cuda_reset() {
    // Host buffers and modules are freed by their unique_ptr on clear, but context and stream
    // handles are heap ints and need deleting; current is cleared only on the calling thread.
    State& s = st();
    std::lock_guard lock(s.mutex);
    s.initialized = false;
    s.devices = 1;
    s.major = 8;
    s.minor = 6;
    s.total = uint64_t{1} << 30;
    s.rules.clear();
    s.calls.clear();
    s.log.clear();
    s.allocs.clear();
    s.allocated = 0;
    for (CUcontext c : s.contexts) delete reinterpret_cast<int*>(c);
    s.contexts.clear();
    s.modules.clear();
    for (const auto& [h, id] : s.streams) delete reinterpret_cast<int*>(h);
    s.streams.clear();
    s.next_stream = 1;
    s.launches = 0;
    current = nullptr;
}

// Affects later calls only; contexts already created stay valid.
void fake_cuda_set_devices(int count, int major, int minor) {
    State& s = st();
    std::lock_guard lock(s.mutex);
    s.devices = count;
    s.major = major;
    s.minor = minor;
}

void fake_cuda_set_memory(uint64_t total_bytes) {
    State& s = st();
    std::lock_guard lock(s.mutex);
    s.total = total_bytes;
}

void fake_cuda_fail(const std::string& entry, uint64_t nth, CUresult code, uint64_t times) {
    State& s = st();
    std::lock_guard lock(s.mutex);
    // nth counts from the calls already made: after 4 calls, nth 1 makes call 5 the first to fail.
    s.rules.push_back({entry, s.calls[entry] + nth, times, code});
}

FakeCudaCounts fake_cuda_counts() {
    State& s = st();
    std::lock_guard lock(s.mutex);
    FakeCudaCounts c;
    // Managed and plain device allocations are counted apart.
    for (const auto& [addr, a] : s.allocs) (a.managed ? c.managed_allocations : c.device_allocations) += 1;
    c.allocated_bytes = s.allocated;
    c.contexts = s.contexts.size();
    c.modules = s.modules.size();
    c.streams = s.streams.size();
    c.launches = s.launches;
    return c;
}

std::vector<std::string> fake_cuda_log() {
    State& s = st();
    std::lock_guard lock(s.mutex);
    return s.log;
}

// ---------------------------------------------------------------------------
// Entry points

namespace fake {

CUresult cuInit(unsigned int flags) {
    FAKE_ENTER("cuInit");
    // Only flags 0 are accepted; initialized gates cuDeviceGetCount, cuDeviceGet and
    // cuCtxCreate_v2.
    if (flags != 0) return kInvalidValue;
    s.initialized = true;
    return kSuccess;
}

CUresult cuDeviceGetCount(int* count) {
    FAKE_ENTER("cuDeviceGetCount");
    if (!s.initialized) return kNotInitialized;
    if (!count) return kInvalidValue;
    *count = s.devices;
    return kSuccess;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
    FAKE_ENTER("cuDeviceGet");
    if (!s.initialized) return kNotInitialized;
    if (!device) return kInvalidValue;
    if (ordinal < 0 || ordinal >= s.devices) return kInvalidDevice;
    *device = ordinal;
    return kSuccess;
}

CUresult cuDeviceGetName(char* name, int len, CUdevice device) {
    FAKE_ENTER("cuDeviceGetName");
    if (!name || len <= 0) return kInvalidValue;
    if (device < 0 || device >= s.devices) return kInvalidDevice;
    const std::string text = "Velmor Fake GPU " + std::to_string(device);
    // snprintf truncates to len and always writes a terminator.
    std::snprintf(name, static_cast<size_t>(len), "%s", text.c_str());
    return kSuccess;
}

CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice device) {
    FAKE_ENTER("cuDeviceComputeCapability");
    if (!major || !minor) return kInvalidValue;
    if (device < 0 || device >= s.devices) return kInvalidDevice;
    *major = s.major;
    *minor = s.minor;
    return kSuccess;
}

CUresult cuCtxCreate_v2(CUcontext* ctx, unsigned int flags, CUdevice device) {
    FAKE_ENTER("cuCtxCreate_v2", "device=" + std::to_string(device));
    if (!s.initialized) return kNotInitialized;
    if (!ctx || flags != 0) return kInvalidValue;
    if (device < 0 || device >= s.devices) return kInvalidDevice;
    // The handle is a heap int holding the ordinal, and the new context becomes current on this
    // thread.
    auto* c = reinterpret_cast<CUcontext>(new int(device));
    s.contexts.insert(c);
    current = c;
    *ctx = c;
    return kSuccess;
}

CUresult cuCtxDestroy_v2(CUcontext ctx) {
    FAKE_ENTER("cuCtxDestroy_v2");
    if (!s.contexts.count(ctx)) return kInvalidContext;
    // next is taken before free_alloc erases the element, so the loop does not step from an erased
    // iterator.
    for (auto it = s.allocs.begin(); it != s.allocs.end();)
        if (it->second.context == ctx) {
            auto next = std::next(it);
            free_alloc(s, it);
            it = next;
        } else {
            ++it;
        }
    // Everything created under the context goes with it: allocations, modules and streams, then
    // the handle itself.
    for (auto it = s.modules.begin(); it != s.modules.end();)
        it = it->second->context == ctx ? s.modules.erase(it) : std::next(it);
    for (auto it = s.streams.begin(); it != s.streams.end();)
        if (it->second.second == ctx) {
            delete reinterpret_cast<int*>(it->first);
            it = s.streams.erase(it);
        } else {
            ++it;
        }
    s.contexts.erase(ctx);
    delete reinterpret_cast<int*>(ctx);
    if (current == ctx) current = nullptr;
    return kSuccess;
}

CUresult cuCtxSetCurrent(CUcontext ctx) {
    FAKE_ENTER("cuCtxSetCurrent");
    // Null is accepted and clears the current context, while an unknown handle is rejected.
    if (ctx && !s.contexts.count(ctx)) return kInvalidContext;
    current = ctx;
    return kSuccess;
}

CUresult cuCtxSynchronize() {
    FAKE_ENTER("cuCtxSynchronize");
    return context_ok(s) ? kSuccess : kInvalidContext;
}

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int num_options, int* options,
                            void** option_values) {
    FAKE_ENTER("cuModuleLoadDataEx");
    // Only option-free loads are accepted.
    if (!module || !image || num_options != 0 || options || option_values) return kInvalidValue;
    if (!context_ok(s)) return kInvalidContext;
    // The image is read as NUL-terminated text.
    const std::string_view ptx(static_cast<const char*>(image));
    if (ptx.find(".version") == std::string_view::npos) return kInvalidImage;
    // The digits after ".target sm_" are compared with major × 10 + minor, so sm_86 loads on 8.6
    // while sm_90 gives no-binary.
    if (auto t = ptx.find(".target sm_"); t != std::string_view::npos) {
        const int target = std::atoi(std::string(ptx.substr(t + 11, 4)).c_str());
        if (target > s.major * 10 + s.minor) return kNoBinaryForGpu;
    }
    auto m = std::make_unique<Module>();
    m->context = current;
    // Each ".entry name(" adds name with trailing spaces trimmed, and a missing "(" makes the
    // whole image invalid.
    for (size_t pos = ptx.find(".entry "); pos != std::string_view::npos; pos = ptx.find(".entry ", pos + 1)) {
        const size_t start = pos + 7, end = ptx.find('(', start);
        if (end == std::string_view::npos) return kInvalidImage;
        std::string name(ptx.substr(start, end - start));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        m->entries.insert(name);
    }
    // The handle is the Module's own address, kept alive by the unique_ptr in the map.
    auto* handle = reinterpret_cast<CUmodule>(m.get());
    s.modules.emplace(handle, std::move(m));
    *module = handle;
    return kSuccess;
}

CUresult cuModuleUnload(CUmodule module) {
    FAKE_ENTER("cuModuleUnload");
    // Unknown or already unloaded handles, including modules removed with their context, give
    // invalid-handle.
    return s.modules.erase(module) ? kSuccess : kInvalidHandle;
}

CUresult cuModuleGetFunction(CUfunction* fn, CUmodule module, const char* name) {
    FAKE_ENTER("cuModuleGetFunction", name ? name : "");
    if (!fn || !name) return kInvalidValue;
    auto it = s.modules.find(module);
    if (it == s.modules.end()) return kInvalidHandle;
    if (!it->second->entries.count(name)) return kNotFound;
    // Repeated lookups of one name return the same handle.
    auto& slot = it->second->functions[name];
    if (!slot) slot = std::make_unique<std::string>(name);
    *fn = reinterpret_cast<CUfunction>(slot.get());
    return kSuccess;
}

CUresult cuMemAlloc_v2(CUdeviceptr* ptr, size_t bytes) {
    FAKE_ENTER("cuMemAlloc_v2", "bytes=" + std::to_string(bytes));
    return allocate(s, ptr, bytes, false);
}

CUresult cuMemFree_v2(CUdeviceptr ptr) {
    FAKE_ENTER("cuMemFree_v2");
    // Only an allocation's exact base frees it; an interior pointer is rejected.
    auto it = s.allocs.find(static_cast<uintptr_t>(ptr));
    if (it == s.allocs.end()) return kInvalidValue;
    free_alloc(s, it);
    return kSuccess;
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t bytes) {
    FAKE_ENTER("cuMemcpyHtoD_v2", "bytes=" + std::to_string(bytes));
    if (!context_ok(s)) return kInvalidContext;
    // The whole range must lie in one live allocation, and zero bytes with a null source is
    // accepted.
    if (!find_range(s, dst, bytes) || (bytes && !src)) return kInvalidValue;
    if (bytes) std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src, bytes);
    return kSuccess;
}

CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t bytes) {
    FAKE_ENTER("cuMemcpyDtoH_v2", "bytes=" + std::to_string(bytes));
    if (!context_ok(s)) return kInvalidContext;
    if (!find_range(s, src, bytes) || (bytes && !dst)) return kInvalidValue;
    if (bytes) std::memcpy(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), bytes);
    return kSuccess;
}

CUresult cuLaunchKernel(CUfunction fn, unsigned int gx, unsigned int gy, unsigned int gz, unsigned int bx,
                        unsigned int by, unsigned int bz, unsigned int shared_bytes, CUstream stream, void** params,
                        void** extra) {
    // Locks by hand instead of FAKE_ENTER so the checks run first and their batch text reaches the
    // log, yet an injected failure still takes precedence over their verdict.
    State& s = st();
    std::lock_guard lock(s.mutex);
    // fn is the string address handed out by cuModuleGetFunction, so dereferencing it recovers the
    // kernel name.
    const std::string name = fn ? *reinterpret_cast<const std::string*>(fn) : std::string();
    std::string detail = "name=" + name + " grid=" + std::to_string(gx) + " block=" + std::to_string(bx) + " " +
                         stream_tag(s, stream);
    HostKernel kernel = find_host_kernel(name);
    CUresult verdict = kSuccess;
    // Only one-dimensional, non-empty grids and blocks with a host kernel and no extra are
    // accepted.
    if (!fn || !kernel || !params || extra || gy != 1 || gz != 1 || by != 1 || bz != 1 || gx == 0 || bx == 0)
        verdict = kInvalidValue;
    else if (!context_ok(s))
        verdict = kInvalidContext;
    else if (stream && !s.streams.count(stream))
        verdict = kInvalidHandle;
    else if (name == "uf_decode_batch_cuda")
        verdict = check_uf_launch(s, {gx, gy, gz}, {bx, by, bz}, params, &detail);
    else if (name == "bp_osd_decode_batch_cuda")
        verdict = check_bp_launch(s, {gx, gy, gz}, {bx, by, bz}, params, &detail);
    if (CUresult injected = enter(s, "cuLaunchKernel", detail)) return injected;
    if (verdict != kSuccess) return verdict;
    (void)shared_bytes;
    // launches counts only kernels that actually ran.
    s.launches += 1;
    // Runs at once on the calling thread while holding the lock, whatever stream was given.
    kernel({gx, gy, gz}, {bx, by, bz}, params);
    return kSuccess;
}

CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
    FAKE_ENTER("cuMemGetInfo_v2");
    if (!free_bytes || !total_bytes) return kInvalidValue;
    if (!context_ok(s)) return kInvalidContext;
    *total_bytes = s.total;
    *free_bytes = s.total - std::min(s.total, s.allocated);
    return kSuccess;
}

CUresult cuStreamCreate(CUstream* stream, unsigned int flags) {
    FAKE_ENTER("cuStreamCreate");
    if (!stream || flags != 0) return kInvalidValue;
    if (!context_ok(s)) return kInvalidContext;
    // Stream handles are heap ints, and ids come from next_stream.
    auto* h = reinterpret_cast<CUstream>(new int(0));
    s.streams.emplace(h, std::pair{s.next_stream++, current});
    *stream = h;
    return kSuccess;
}

CUresult cuStreamDestroy(CUstream stream) {
    FAKE_ENTER("cuStreamDestroy", stream_tag(s, stream));
    if (!s.streams.erase(stream)) return kInvalidHandle;
    delete reinterpret_cast<int*>(stream);
    return kSuccess;
}

CUresult cuStreamSynchronize(CUstream stream) {
    FAKE_ENTER("cuStreamSynchronize", stream_tag(s, stream));
    return s.streams.count(stream) ? kSuccess : kInvalidHandle;
}

CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream) {
    FAKE_ENTER("cuMemcpyHtoDAsync_v2", "bytes=" + std::to_string(bytes) + " " + stream_tag(s, stream));
    if (!context_ok(s)) return kInvalidContext;
    if (stream && !s.streams.count(stream)) return kInvalidHandle;
    // Asynchronous copies complete at once, with the same checks as the synchronous ones plus the
    // stream check.
    if (!find_range(s, dst, bytes) || (bytes && !src)) return kInvalidValue;
    if (bytes) std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src, bytes);
    return kSuccess;
}

CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t bytes, CUstream stream) {
    FAKE_ENTER("cuMemcpyDtoHAsync_v2", "bytes=" + std::to_string(bytes) + " " + stream_tag(s, stream));
    if (!context_ok(s)) return kInvalidContext;
    if (stream && !s.streams.count(stream)) return kInvalidHandle;
    if (!find_range(s, src, bytes) || (bytes && !dst)) return kInvalidValue;
    if (bytes) std::memcpy(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), bytes);
    return kSuccess;
}

CUresult cuMemAllocManaged(CUdeviceptr* ptr, size_t bytes, unsigned int flags) {
    FAKE_ENTER("cuMemAllocManaged", "bytes=" + std::to_string(bytes) + " flags=" + std::to_string(flags));
    // Flags must be 1 or 2; managed bytes draw on the same budget as device allocations.
    if (flags != 1 && flags != 2) return kInvalidValue;
    return allocate(s, ptr, bytes, true);
}

#if !defined(VELMOR_FAKE_CUDA_HOST_ALLOC_ABSENT) && !defined(VELMOR_FAKE_CUDA_HOST_ALLOC_NULL)
CUresult cuMemHostAlloc(void** ptr, size_t bytes, unsigned int flags) {
    FAKE_ENTER("cuMemHostAlloc");
    return kInvalidValue;  // the decoders never pin host memory
}
#endif

CUresult cuMemFreeHost(void* ptr) {
    FAKE_ENTER("cuMemFreeHost");
    return kInvalidValue;
}

CUresult cuGetErrorName(CUresult code, const char** name) {
    FAKE_ENTER("cuGetErrorName");
    if (!name) return kInvalidValue;
    auto it = error_table().find(code);
    if (it == error_table().end()) {
        *name = nullptr;
        return kInvalidValue;
    }
    *name = it->second.first;
    return kSuccess;
}

CUresult cuGetErrorString(CUresult code, const char** text) {
    FAKE_ENTER("cuGetErrorString");
    if (!text) return kInvalidValue;
    auto it = error_table().find(code);
    if (it == error_table().end()) {
        *text = nullptr;
        return kInvalidValue;
    }
    *text = it->second.second;
    return kSuccess;
}

}  // namespace fake

#if !defined(VELMOR_FAKE_CUDA_HOST_ALLOC_ABSENT) && !defined(VELMOR_FAKE_CUDA_HOST_ALLOC_NULL)
// The entry-list macro sets every driver entry to its fake namesake.
DriverRef fake_driver_api() {
    auto api = std::make_shared<CudaDriverApi>();
#define VELMOR_FAKE_ENTRY(name) api->name = &fake::name;
    VELMOR_CUDA_DRIVER_ENTRIES(VELMOR_FAKE_ENTRY)
#undef VELMOR_FAKE_ENTRY
    return api;
}
#endif

#ifdef VELMOR_FAKE_CUDA_HOST_ALLOC_NULL
// Exported, but resolving to no address: an indirect function whose resolver
// returns null makes the loader hand out null without reporting an error.
extern "C" {
static cuMemHostAlloc_t resolve_to_null() { return nullptr; }
CUresult cuMemHostAlloc(void**, size_t, unsigned int) __attribute__((ifunc("resolve_to_null")));
}
#endif

}  // namespace velmor::gpu::testing
