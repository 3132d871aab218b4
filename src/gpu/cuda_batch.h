// Opening a CUDA union-find decoder: argument checks, the driver, the device
// and its context, then the engine.  The driver and compiler loaders are
// parameters so the same steps run against stand-ins in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "gpu/cuda_runtime.h"
#include "gpu/cuda_uf_engine.h"

namespace velmor::gpu {

using DriverLoader = std::function<Result<DriverRef>()>;

// VELMOR_CUDA_DEVICE_ID: decimal digits with an optional leading '+'; any
// other text, an absent variable or an overflow give 0.
uint64_t parse_device_ordinal(const char* text);
uint64_t device_ordinal_from_env();

// The checks that run before the driver is touched.
Status check_cuda_uf_args(const CheckLists& checks, std::optional<uint64_t> n_qubits);

// A device context made current on the calling thread.
struct OpenedDevice {
    CUdevice device = 0;
    CUcontext context = nullptr;
};
// cuInit, the device count and ordinal, cuDeviceGet, cuCtxCreate, cuCtxSetCurrent
// (the context is destroyed again when the last step fails).
Result<OpenedDevice> open_cuda_device(const CudaDriverApi& api, uint64_t ordinal);

// Every step of the CUDA batch decoder's constructor after the ordinal is read.
Result<std::unique_ptr<CudaUfEngine>> open_cuda_uf_engine(CheckLists checks, std::optional<uint64_t> n_qubits,
                                                           const std::optional<std::vector<double>>& edge_weights,
                                                           uint64_t ordinal, const DriverLoader& load_driver,
                                                           const NvrtcLoader& load_compiler);

}  // namespace velmor::gpu
