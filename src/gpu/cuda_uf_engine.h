// The GPU half of the CUDA batch decoder: the decoding graph uploaded once,
// the union-find kernel loaded from PTX, a device workspace that grows to the
// largest batch and is reused, and the processor twin for small batches and
// fallbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/poison_mutex.h"
#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoding_graph.h"
#include "gpu/cuda_runtime.h"
#include "gpu/gpu_module.h"

namespace velmor::gpu {

struct CudaUfWorkspace {
    std::optional<CUdeviceptr> syndromes, corrections, scratch_u32, scratch_u8, scratch_f32;
    uint64_t capacity = 0;  // shots
};

// Byte counts of a workspace for `shots` shots.
struct UfWorkspaceSizes {
    uint64_t syndromes = 0, corrections = 0, scratch_u32 = 0, scratch_u8 = 0, scratch_f32 = 0, total = 0;
};
Result<UfWorkspaceSizes> uf_workspace_sizes(uint64_t shots, uint64_t n_checks, uint64_t n_qubits, uint64_t n_nodes,
                                            uint64_t n_edges, bool weighted);

struct CudaUfEngine {
    DriverRef api;
    CUcontext context = nullptr;  // owned: destroyed with the engine
    CUmodule module = nullptr;
    CUfunction kernel = nullptr;
    CUdeviceptr edge_a = 0, edge_b = 0, edge_q = 0;
    std::optional<CUdeviceptr> edge_len;
    uint64_t n_qubits = 0, n_checks = 0, n_nodes = 0, n_edges = 0;
    std::string device_name;
    int32_t cc_major = 0, cc_minor = 0;
    DecodingGraph twin;  // the same graph (and lengths) on the processor

    PoisonMutex workspace_mutex;  // poisoned by a holder left by an exception
    CudaUfWorkspace workspace;

    CudaUfEngine() = default;
    CudaUfEngine(const CudaUfEngine&) = delete;
    CudaUfEngine& operator=(const CudaUfEngine&) = delete;
    ~CudaUfEngine();  // destroy_cuda_uf_engine
};

// Builds the engine in `context` (which the engine owns only on success).
Result<std::unique_ptr<CudaUfEngine>> build_cuda_uf_engine(DriverRef api, CUcontext context, CUdevice device,
                                                            CheckLists checks, std::optional<uint64_t> n_qubits,
                                                            const std::optional<std::vector<double>>& edge_weights,
                                                            const NvrtcLoader& load_compiler);

// batch x n_qubits correction bytes, or the failure text.  The caller
// guarantees batch x n_checks syndrome bytes and a batch below 2^32.
Result<std::vector<uint8_t>> decode_batch_on_gpu(CudaUfEngine& engine, std::span<const uint8_t> syndromes,
                                                 uint64_t batch);

// Frees the workspace; the caller holds the workspace mutex.
void release_uf_workspace(CudaUfWorkspace& ws, const CudaDriverApi& api, CUcontext context);
// Takes the mutex (unless poisoned) and releases the workspace.
void release_uf_workspace_locked(CudaUfEngine& engine);

// Device uploads: max(bytes, 1) allocated, then copied when not empty; the
// allocation is freed again when the copy fails.  Never managed memory.
Result<CUdeviceptr> upload_bytes(const CudaDriverApi& api, CUcontext context, const void* data, size_t bytes,
                                 const std::string& label);
Result<CUdeviceptr> upload_u32_buffer(const CudaDriverApi& api, CUcontext context, std::span<const uint32_t> values,
                                      const std::string& label);
Result<CUdeviceptr> upload_edge_len(const CudaDriverApi& api, CUcontext context, std::span<const float> values);
Result<CUdeviceptr> upload_u8_buffer(const CudaDriverApi& api, CUcontext context, std::span<const uint8_t> values,
                                     const std::string& label);

// One device allocation per (name, bytes), in order, each at least 1 byte:
// cuMemAlloc, then managed memory when that fails.  When both fail, the ones
// already obtained are freed and the text is "cuMemAlloc({name})" formatted
// with the first call's code.
struct BufferRequest {
    const char* name;
    uint64_t bytes;
};
Result<std::vector<CUdeviceptr>> allocate_device_buffers(const CudaDriverApi& api, CUcontext context,
                                                         const std::vector<BufferRequest>& requests);

// Makes `context` current and frees `ptr`, results ignored.
void free_device(const CudaDriverApi& api, CUcontext context, CUdeviceptr ptr);

}  // namespace velmor::gpu
