/*
 * Opens the CUDA driver and NVRTC with dlopen, fills each entry-point table through its X-macro
 * list, and turns result codes into labelled error texts. Each loader first gets a handle from
 * open_first_library and stores it in the table, so the table's destructor closes the library on
 * any later early return. It then resolves each entry point in list order and stops at the first
 * one that is missing. probe_cuda_runtime uses both loaders, cuInit and a device count to give a
 * single yes or no.
 */
#include "gpu/cuda_runtime.h"

#include <dlfcn.h>

#include <utility>

#include "common/utf8.h"

namespace velmor::gpu {

CudaDriverApi::~CudaDriverApi() {
    if (handle) dlclose(handle);
}

// Each entry pointer is copied, but the handle is taken and the source's is set to null, so only
// one destructor calls dlclose.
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
        // The error state is cleared first, so the text read after a failed dlopen belongs to that
        // call and not to an earlier one.
        dlerror();
        if (void* h = dlopen(name, RTLD_LAZY)) return h;
        // The text may carry a search-path folder's raw bytes; shown as UTF-8 like every other text.
        const char* err = dlerror();
        // Each failure overwrites the previous text, so with two absent names only the second one
        // is reported.
        last = err ? repair_utf8(err) : "dlopen failed, but system did not report the error";
    }
    return fail(last);
}

Result<void*> resolve_gpu_symbol_address(void* handle, const char* name) {
    // The error state is cleared here too, so a stale error is never reported for this lookup.
    dlerror();
    void* addr = dlsym(handle, name);
    if (addr) return addr;
    const char* err = dlerror();
    return fail("GPU runtime symbol " + std::string(name) + ": " + (err ? repair_utf8(err) : "symbol resolved to null"));
}

Result<DriverRef> load_cuda_driver() {
    auto h = open_first_library({"libcuda.so.1", "libcuda.so"});
    if (!h) return fail("CUDA driver library not found: " + h.error());
    auto api = std::make_shared<CudaDriverApi>();
    api->handle = *h;  // closed by the table from here on
#define VELMOR_RESOLVE(name) \
    if (auto s = resolve_gpu_symbol(api->handle, #name, &api->name); !s) return fail(s.error());
    // Each X(name) expands to one resolve that returns at the first failure. The shared_ptr
    // already owns the handle, so that return closes the library.
    VELMOR_CUDA_DRIVER_ENTRIES(VELMOR_RESOLVE)
#undef VELMOR_RESOLVE
    return DriverRef(std::move(api));
}

Result<NvrtcApi> load_nvrtc() {
    auto h = open_first_library({"libnvrtc.so", "libnvrtc.so.12", "libnvrtc.so.11.2"});
    if (!h) return fail("NVRTC library not found: " + h.error());
    NvrtcApi api;
    // From here the table owns the handle, and any failing resolve below destroys api, which
    // closes the library.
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
    // Falls back to the numeric code when the driver call fails or gives a null name, so 999
    // becomes "CUresult(999)".
    std::string n = (api.cuGetErrorName(code, &name) == 0 && name) ? std::string(name)
                                                                    : "CUresult(" + std::to_string(code) + ")";
    // The description has its own fallback, so a real name can appear with "no driver error
    // string".
    std::string d = (api.cuGetErrorString(code, &text) == 0 && text) ? std::string(text) : "no driver error string";
    return label + " failed: " + n + " (" + d + ")";
}

Status check_cu_result(const CudaDriverApi& api, CUresult code, const std::string& label) {
    // Code 0 is success, and no text is built for it.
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

bool probe_cuda_runtime() { return probe_cuda_runtime(load_cuda_driver, load_nvrtc); }

bool probe_cuda_runtime(const std::function<Result<DriverRef>()>& load_driver,
                        const std::function<Result<NvrtcApi>()>& load_compiler) {
    // driver and nvrtc are locals, so both libraries close when the probe returns. A loader that
    // throws gives false.
    try {
        auto driver = load_driver();
        if (!driver) return false;
        auto nvrtc = load_compiler();
        if (!nvrtc) return false;
        const CudaDriverApi& api = **driver;
        // cuInit must succeed before devices are counted, and a count of zero also gives false.
        if (api.cuInit(0) != 0) return false;
        int count = 0;
        return api.cuDeviceGetCount(&count) == 0 && count > 0;
    } catch (...) {
        return false;
    }
}

}  // namespace velmor::gpu
