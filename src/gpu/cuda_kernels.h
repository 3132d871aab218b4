// The embedded kernel text and its run-time compilation to PTX, cached per
// (text, compute capability) for the life of the process.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "gpu/cuda_runtime.h"

namespace velmor::gpu {

inline constexpr const char* kKernelProgramName = "velmor_cuda_kernels.cu";
inline constexpr const char* kUfKernelName = "uf_decode_batch_cuda";

// The kernel source as shipped (CRLF line ends, no NUL).
std::string_view cuda_kernel_source();

// 64-bit FNV-1a.
uint64_t fnv1a64(std::string_view bytes);

// PTX of the embedded source for compute capability major.minor, NUL
// included; from the cache when an earlier compilation succeeded.
Result<std::vector<char>> compile_cuda_kernels(const NvrtcApi& api, int32_t major, int32_t minor);
// The same for any source text (the cache key hashes the text).
Result<std::vector<char>> compile_cuda_source(const NvrtcApi& api, std::string_view source, int32_t major,
                                              int32_t minor);

}  // namespace velmor::gpu
