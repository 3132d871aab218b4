#include "gpu/cuda_runtime.h"

#include <dlfcn.h>

#include <utility>

namespace velmor::gpu {

CudaDriverApi::~CudaDriverApi() {
    if (handle) dlclose(handle);
}

NvrtcApi::NvrtcApi(NvrtcApi&& o) noexcept {
#define VELMOR_MOVE(name) name = o.name;
    VELMOR_NVRTC_ENTRIES(VELMOR_MOVE)
#undef VELMOR_MOVE
    handle = std::exchange(o.handle, nullptr);
}

NvrtcApi::~NvrtcApi() {
    if (handle) dlclose(handle);
}

Result<void*> open_first_library(const std::vector<const char*>& names) {
    std::string last = "dlopen failed, but system did not report the error";
    for (const char* name : names) {
        dlerror();
        if (void* h = dlopen(name, RTLD_LAZY)) return h;
        // The text may carry a search-path folder's raw bytes; shown as UTF-8 like every other text.
        const char* err = dlerror();
        last = err ? utf8_lossy(err) : "dlopen failed, but system did not report the error";
    }
    return fail(last);
}

Result<void*> resolve_gpu_symbol_address(void* handle, const char* name) {
    dlerror();
    void* addr = dlsym(handle, name);
    if (addr) return addr;
    const char* err = dlerror();
    return fail("GPU runtime symbol " + std::string(name) + ": " + (err ? utf8_lossy(err) : "symbol resolved to null"));
}

Result<DriverRef> load_cuda_driver() {
    auto h = open_first_library({"libcuda.so.1", "libcuda.so"});
    if (!h) return fail("CUDA driver library not found: " + h.error());
    auto api = std::make_shared<CudaDriverApi>();
    api->handle = *h;  // closed by the table from here on
#define VELMOR_RESOLVE(name) \
    if (auto s = resolve_gpu_symbol(api->handle, #name, &api->name); !s) return fail(s.error());
    VELMOR_CUDA_DRIVER_ENTRIES(VELMOR_RESOLVE)
#undef VELMOR_RESOLVE
    return DriverRef(std::move(api));
}

Result<NvrtcApi> load_nvrtc() {
    auto h = open_first_library({"libnvrtc.so", "libnvrtc.so.12", "libnvrtc.so.11.2"});
    if (!h) return fail("NVRTC library not found: " + h.error());
    NvrtcApi api;
    api.handle = *h;
#define VELMOR_RESOLVE(name) \
    if (auto s = resolve_gpu_symbol(api.handle, #name, &api.name); !s) return fail(s.error());
    VELMOR_NVRTC_ENTRIES(VELMOR_RESOLVE)
#undef VELMOR_RESOLVE
    return api;
}

std::string cu_error_text(const CudaDriverApi& api, CUresult code, const std::string& label) {
    const char* name = nullptr;
    const char* text = nullptr;
    std::string n = (api.cuGetErrorName(code, &name) == 0 && name) ? std::string(name)
                                                                    : "CUresult(" + std::to_string(code) + ")";
    std::string d = (api.cuGetErrorString(code, &text) == 0 && text) ? std::string(text) : "no driver error string";
    return label + " failed: " + n + " (" + d + ")";
}

Status check_cu_result(const CudaDriverApi& api, CUresult code, const std::string& label) {
    if (code == 0) return {};
    return fail(cu_error_text(api, code, label));
}

std::string nvrtc_error_text(const NvrtcApi& api, nvrtcResult code) {
    const char* s = api.nvrtcGetErrorString(code);
    return s ? std::string(s) : "nvrtcResult(" + std::to_string(code) + ")";
}

Status check_nvrtc_result(const NvrtcApi& api, nvrtcResult code, const std::string& label) {
    if (code == 0) return {};
    return fail(label + " failed: " + nvrtc_error_text(api, code));
}

std::string utf8_lossy(const char* text) {
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (s[i]) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Lead byte: sequence length and the range allowed for the second byte.
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k < len; ++k) {
            const unsigned char c = s[i + k];
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;  // also stops at the NUL
        }
        if (k == len) out.append(reinterpret_cast<const char*>(s + i), len);
        else out += kReplacement;
        i += k;
    }
    return out;
}

bool probe_cuda_runtime() { return probe_cuda_runtime(load_cuda_driver, load_nvrtc); }

bool probe_cuda_runtime(const std::function<Result<DriverRef>()>& load_driver,
                        const std::function<Result<NvrtcApi>()>& load_compiler) {
    try {
        auto driver = load_driver();
        if (!driver) return false;
        auto nvrtc = load_compiler();
        if (!nvrtc) return false;
        const CudaDriverApi& api = **driver;
        if (api.cuInit(0) != 0) return false;
        int count = 0;
        return api.cuDeviceGetCount(&count) == 0 && count > 0;
    } catch (...) {
        return false;
    }
}

}  // namespace velmor::gpu
