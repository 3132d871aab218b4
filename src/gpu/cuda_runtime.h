// The CUDA driver and the NVRTC compiler, opened at run time by file name and
// reached only through two tables of entry points.  Nothing links against
// NVIDIA's libraries; the function types below are our own, one per name we
// resolve (never the toolkit header's macros, which remap names to newer ABIs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmor::gpu {

using CUresult = int32_t;
using CUdevice = int32_t;
using CUdeviceptr = uint64_t;
struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;

using nvrtcResult = int32_t;
struct nvrtcProgram_st;
using nvrtcProgram = nvrtcProgram_st*;

// Driver entry points, in table order.
using cuInit_t = CUresult (*)(unsigned int flags);
using cuDeviceGetCount_t = CUresult (*)(int* count);
using cuDeviceGet_t = CUresult (*)(CUdevice* device, int ordinal);
using cuDeviceGetName_t = CUresult (*)(char* name, int len, CUdevice device);
using cuDeviceComputeCapability_t = CUresult (*)(int* major, int* minor, CUdevice device);
using cuCtxCreate_v2_t = CUresult (*)(CUcontext* ctx, unsigned int flags, CUdevice device);
using cuCtxDestroy_v2_t = CUresult (*)(CUcontext ctx);
using cuCtxSetCurrent_t = CUresult (*)(CUcontext ctx);
using cuCtxSynchronize_t = CUresult (*)();
using cuModuleLoadDataEx_t = CUresult (*)(CUmodule* module, const void* image, unsigned int num_options,
                                          int* options, void** option_values);
using cuModuleUnload_t = CUresult (*)(CUmodule module);
using cuModuleGetFunction_t = CUresult (*)(CUfunction* fn, CUmodule module, const char* name);
using cuMemAlloc_v2_t = CUresult (*)(CUdeviceptr* ptr, size_t bytes);
using cuMemFree_v2_t = CUresult (*)(CUdeviceptr ptr);
using cuMemcpyHtoD_v2_t = CUresult (*)(CUdeviceptr dst, const void* src, size_t bytes);
using cuMemcpyDtoH_v2_t = CUresult (*)(void* dst, CUdeviceptr src, size_t bytes);
using cuLaunchKernel_t = CUresult (*)(CUfunction fn, unsigned int gx, unsigned int gy, unsigned int gz,
                                      unsigned int bx, unsigned int by, unsigned int bz, unsigned int shared_bytes,
                                      CUstream stream, void** params, void** extra);
using cuMemGetInfo_v2_t = CUresult (*)(size_t* free_bytes, size_t* total_bytes);
using cuStreamCreate_t = CUresult (*)(CUstream* stream, unsigned int flags);
using cuStreamDestroy_t = CUresult (*)(CUstream stream);
using cuStreamSynchronize_t = CUresult (*)(CUstream stream);
using cuMemcpyHtoDAsync_v2_t = CUresult (*)(CUdeviceptr dst, const void* src, size_t bytes, CUstream stream);
using cuMemcpyDtoHAsync_v2_t = CUresult (*)(void* dst, CUdeviceptr src, size_t bytes, CUstream stream);
using cuMemAllocManaged_t = CUresult (*)(CUdeviceptr* ptr, size_t bytes, unsigned int flags);
using cuMemHostAlloc_t = CUresult (*)(void** ptr, size_t bytes, unsigned int flags);
using cuMemFreeHost_t = CUresult (*)(void* ptr);
using cuGetErrorName_t = CUresult (*)(CUresult code, const char** name);
using cuGetErrorString_t = CUresult (*)(CUresult code, const char** text);

// Compiler entry points, in table order.
using nvrtcCreateProgram_t = nvrtcResult (*)(nvrtcProgram* prog, const char* src, const char* name, int num_headers,
                                             const char* const* headers, const char* const* include_names);
using nvrtcCompileProgram_t = nvrtcResult (*)(nvrtcProgram prog, int num_options, const char* const* options);
using nvrtcGetPTXSize_t = nvrtcResult (*)(nvrtcProgram prog, size_t* size);
using nvrtcGetPTX_t = nvrtcResult (*)(nvrtcProgram prog, char* ptx);
using nvrtcGetProgramLogSize_t = nvrtcResult (*)(nvrtcProgram prog, size_t* size);
using nvrtcGetProgramLog_t = nvrtcResult (*)(nvrtcProgram prog, char* log);
using nvrtcDestroyProgram_t = nvrtcResult (*)(nvrtcProgram* prog);
using nvrtcGetErrorString_t = const char* (*)(nvrtcResult code);

// Every entry point of each table, in table order: X(name).
#define VELMOR_CUDA_DRIVER_ENTRIES(X) X(cuInit) X(cuDeviceGetCount) X(cuDeviceGet) X(cuDeviceGetName) X(cuDeviceComputeCapability) X(cuCtxCreate_v2) X(cuCtxDestroy_v2) X(cuCtxSetCurrent) X(cuCtxSynchronize) X(cuModuleLoadDataEx) X(cuModuleUnload) X(cuModuleGetFunction) X(cuMemAlloc_v2) X(cuMemFree_v2) X(cuMemcpyHtoD_v2) X(cuMemcpyDtoH_v2) X(cuLaunchKernel) X(cuMemGetInfo_v2) X(cuStreamCreate) X(cuStreamDestroy) X(cuStreamSynchronize) X(cuMemcpyHtoDAsync_v2) X(cuMemcpyDtoHAsync_v2) X(cuMemAllocManaged) X(cuMemHostAlloc) X(cuMemFreeHost) X(cuGetErrorName) X(cuGetErrorString)
#define VELMOR_NVRTC_ENTRIES(X) X(nvrtcCreateProgram) X(nvrtcCompileProgram) X(nvrtcGetPTXSize) X(nvrtcGetPTX) X(nvrtcGetProgramLogSize) X(nvrtcGetProgramLog) X(nvrtcDestroyProgram) X(nvrtcGetErrorString)

inline constexpr unsigned int kManagedAttachGlobal = 1;

// The driver table.  Closes its library (when it has one) on destruction;
// shared by the constructor that loads it and the engine that keeps it.
struct CudaDriverApi {
    void* handle = nullptr;  // null for a table that was not loaded from a library
    cuInit_t cuInit = nullptr;
    cuDeviceGetCount_t cuDeviceGetCount = nullptr;
    cuDeviceGet_t cuDeviceGet = nullptr;
    cuDeviceGetName_t cuDeviceGetName = nullptr;
    cuDeviceComputeCapability_t cuDeviceComputeCapability = nullptr;
    cuCtxCreate_v2_t cuCtxCreate_v2 = nullptr;
    cuCtxDestroy_v2_t cuCtxDestroy_v2 = nullptr;
    cuCtxSetCurrent_t cuCtxSetCurrent = nullptr;
    cuCtxSynchronize_t cuCtxSynchronize = nullptr;
    cuModuleLoadDataEx_t cuModuleLoadDataEx = nullptr;
    cuModuleUnload_t cuModuleUnload = nullptr;
    cuModuleGetFunction_t cuModuleGetFunction = nullptr;
    cuMemAlloc_v2_t cuMemAlloc_v2 = nullptr;
    cuMemFree_v2_t cuMemFree_v2 = nullptr;
    cuMemcpyHtoD_v2_t cuMemcpyHtoD_v2 = nullptr;
    cuMemcpyDtoH_v2_t cuMemcpyDtoH_v2 = nullptr;
    cuLaunchKernel_t cuLaunchKernel = nullptr;
    cuMemGetInfo_v2_t cuMemGetInfo_v2 = nullptr;
    cuStreamCreate_t cuStreamCreate = nullptr;
    cuStreamDestroy_t cuStreamDestroy = nullptr;
    cuStreamSynchronize_t cuStreamSynchronize = nullptr;
    cuMemcpyHtoDAsync_v2_t cuMemcpyHtoDAsync_v2 = nullptr;
    cuMemcpyDtoHAsync_v2_t cuMemcpyDtoHAsync_v2 = nullptr;
    cuMemAllocManaged_t cuMemAllocManaged = nullptr;
    cuMemHostAlloc_t cuMemHostAlloc = nullptr;
    cuMemFreeHost_t cuMemFreeHost = nullptr;
    cuGetErrorName_t cuGetErrorName = nullptr;
    cuGetErrorString_t cuGetErrorString = nullptr;

    CudaDriverApi() = default;
    CudaDriverApi(const CudaDriverApi&) = delete;
    CudaDriverApi& operator=(const CudaDriverApi&) = delete;
    ~CudaDriverApi();
};
using DriverRef = std::shared_ptr<const CudaDriverApi>;

// The compiler table; owned by the one compilation that needs it.
struct NvrtcApi {
    void* handle = nullptr;
    nvrtcCreateProgram_t nvrtcCreateProgram = nullptr;
    nvrtcCompileProgram_t nvrtcCompileProgram = nullptr;
    nvrtcGetPTXSize_t nvrtcGetPTXSize = nullptr;
    nvrtcGetPTX_t nvrtcGetPTX = nullptr;
    nvrtcGetProgramLogSize_t nvrtcGetProgramLogSize = nullptr;
    nvrtcGetProgramLog_t nvrtcGetProgramLog = nullptr;
    nvrtcDestroyProgram_t nvrtcDestroyProgram = nullptr;
    nvrtcGetErrorString_t nvrtcGetErrorString = nullptr;

    NvrtcApi() = default;
    NvrtcApi(NvrtcApi&& o) noexcept;
    NvrtcApi& operator=(NvrtcApi&&) = delete;
    NvrtcApi(const NvrtcApi&) = delete;
    ~NvrtcApi();
};

// The first handle that dlopen (lazy binding) gives for the names in order;
// else the loader's text for the last name tried.
Result<void*> open_first_library(const std::vector<const char*>& names);

// Looks one entry point up.  A null address is a missing entry point, also
// when the loader reports no error.
Result<void*> resolve_gpu_symbol_address(void* handle, const char* name);
template <class Fn>
Status resolve_gpu_symbol(void* handle, const char* name, Fn* out) {
    auto addr = resolve_gpu_symbol_address(handle, name);
    if (!addr) return fail(addr.error());
    *out = reinterpret_cast<Fn>(*addr);
    return {};
}

// "libcuda.so.1", then "libcuda.so"; all 28 entry points.
Result<DriverRef> load_cuda_driver();
// "libnvrtc.so", "libnvrtc.so.12", "libnvrtc.so.11.2"; all 8 entry points.
Result<NvrtcApi> load_nvrtc();

// "{label} failed: {name} ({description})", names asked of the driver.
Status check_cu_result(const CudaDriverApi& api, CUresult code, const std::string& label);
std::string cu_error_text(const CudaDriverApi& api, CUresult code, const std::string& label);
std::string nvrtc_error_text(const NvrtcApi& api, nvrtcResult code);
Status check_nvrtc_result(const NvrtcApi& api, nvrtcResult code, const std::string& label);

// True when both libraries load, cuInit(0) succeeds and at least one device
// is counted.  Never fails; both libraries are closed again.
bool probe_cuda_runtime();
// The same probe over given loaders (the tests' stand-ins).
bool probe_cuda_runtime(const std::function<Result<DriverRef>()>& load_driver,
                        const std::function<Result<NvrtcApi>()>& load_compiler);

}  // namespace velmor::gpu
