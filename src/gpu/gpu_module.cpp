/*
 * Loads an engine's kernel module. It asks the device for its compute capability and compiles the
 * embedded kernels for that capability with a compiler from the loader. It then loads the
 * resulting PTX into the current context and looks up the named kernel. Every failure returns an
 * error text. On such an early return the partly built GpuModule is destroyed, and whether that
 * unloads the module follows settings.unload_on_failure.
 */
#include "gpu/gpu_module.h"

#include <string>
#include <vector>

#include "gpu/cuda_kernels.h"

namespace velmor::gpu {
namespace {

Status check_call(const CudaDriverApi& api, CUresult code, const char* label, const char* fixed_text) {
    // A non-null fixed_text replaces the driver's text for any nonzero code, so callers see the
    // same message whatever the cause.
    if (!fixed_text) return check_cu_result(api, code, label);
    if (code != 0) return fail(fixed_text);
    return {};
}

}  // namespace

GpuModule::~GpuModule() {
    // Unloads only while this object still holds a module, that is, when it was not released or
    // moved from, and only when it was told to.
    if (module_ && unload_) api_->cuModuleUnload(module_);
}

Result<GpuModule> load_gpu_module(const CudaDriverApi& api, CUdevice device, const NvrtcLoader& load_compiler,
                                  const GpuModuleSettings& settings) {
    // Built before any step so that a failure after the load leaves a destructor that unloads, or
    // deliberately does not unload, the module.
    GpuModule m(api, settings.unload_on_failure);
    if (auto s = check_cu_result(api, api.cuDeviceComputeCapability(&m.major_, &m.minor_, device),
                                 "cuDeviceComputeCapability");
        !s)
        return fail(s.error());

    std::vector<char> ptx;
    {
        auto nvrtc = load_compiler();
        if (!nvrtc) return fail(nvrtc.error());
        auto compiled = compile_cuda_kernels(*nvrtc, m.major_, m.minor_);
        if (!compiled) return fail(compiled.error());
        ptx = std::move(compiled).value();
    }  // the compiler library is closed here

    if (auto s = check_call(api, api.cuModuleLoadDataEx(&m.module_, ptx.data(), 0, nullptr, nullptr),
                            "cuModuleLoadDataEx", settings.load_failed);
        !s) {
        m.module_ = nullptr;  // nothing was loaded
        return fail(s.error());
    }
    if (auto s = check_call(api, api.cuModuleGetFunction(&m.kernel_, m.module_, settings.kernel_name),
                            "cuModuleGetFunction", settings.lookup_failed);
        !s)
        return fail(s.error());
    // The move constructor takes the module handle, so only the returned object will unload it.
    return m;
}

}  // namespace velmor::gpu
