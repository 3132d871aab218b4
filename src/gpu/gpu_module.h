// The kernel module of an engine: the compute capability asked of the device,
// the embedded kernels compiled for it, the PTX loaded into the current
// context and the engine's kernel looked up.  Shared by the GPU engines, which
// differ only in the kernel they run, their failure texts and who releases the
// module when start-up fails.
#pragma once

#include <functional>
#include <utility>

#include "common/result.h"
#include "gpu/cuda_runtime.h"

namespace velmor::gpu {

// How an engine gets its compiler: load_nvrtc, or a stand-in in tests.
using NvrtcLoader = std::function<Result<NvrtcApi>()>;

struct GpuModuleSettings {
    const char* kernel_name = nullptr;
    // Fixed failure texts; null gives the driver's own error text under the call's name.
    const char* load_failed = nullptr;
    const char* lookup_failed = nullptr;
    // False where the caller destroys the context on failure, which releases the module with it.
    bool unload_on_failure = true;
};

// A loaded module and its kernel; unloads the module unless released or told not to.
class GpuModule {
public:
    GpuModule(GpuModule&& o) noexcept
        : api_(o.api_), module_(std::exchange(o.module_, nullptr)), kernel_(o.kernel_), major_(o.major_),
          minor_(o.minor_), unload_(o.unload_) {}
    GpuModule& operator=(GpuModule&&) = delete;
    GpuModule(const GpuModule&) = delete;
    ~GpuModule();

    CUfunction kernel() const { return kernel_; }
    int cc_major() const { return major_; }
    int cc_minor() const { return minor_; }
    // Hands the module to its new owner.
    CUmodule release() { return std::exchange(module_, nullptr); }

private:
    friend Result<GpuModule> load_gpu_module(const CudaDriverApi&, CUdevice, const NvrtcLoader&,
                                             const GpuModuleSettings&);
    GpuModule(const CudaDriverApi& api, bool unload) : api_(&api), unload_(unload) {}

    const CudaDriverApi* api_;
    CUmodule module_ = nullptr;
    CUfunction kernel_ = nullptr;
    int major_ = 0, minor_ = 0;
    bool unload_;
};

// Compiles and loads the kernels for `device` into the current context; the
// compiler library is closed again before the module is loaded.
Result<GpuModule> load_gpu_module(const CudaDriverApi& api, CUdevice device, const NvrtcLoader& load_compiler,
                                  const GpuModuleSettings& settings);

}  // namespace velmor::gpu
