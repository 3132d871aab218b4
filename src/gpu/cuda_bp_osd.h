// The GPU half of the CUDA BP-OSD decoder: min-sum belief propagation and
// OSD-0 per shot on the device, the Tanner graph uploaded once, a workspace
// that grows to the largest batch, and the processor BP-OSD decoder as twin.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bp/bp_osd.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "core/check_lists.h"
#include "gpu/cuda_batch.h"
#include "gpu/cuda_runtime.h"
#include "gpu/cuda_uf_engine.h"

namespace velmor::gpu {

inline constexpr const char* kBpOsdKernelName = "bp_osd_decode_batch_cuda";
inline constexpr uint32_t kBpIterations = 20;

// The Tanner graph as the kernel reads it (32-bit offsets with a final total).
struct TannerCsr {
    std::vector<uint32_t> c2q, c2q_offsets, q2c, q2c_offsets, c2q_pos, q2c_pos;
    // n_checks x n_qubits, row per check: 1 where the check lists the qubit an
    // odd number of times (a repeat cancels, as in every parity of the library).
    std::vector<uint8_t> h_col;
};
// From the processor decoder's edges, which are the same edges in the same slots.
TannerCsr tanner_csr(const BpOsdCore& twin);

// ln((1 - p) / p) in single precision, p after the decoder's clamp (0.1 when
// not finite, then [1e-10, 0.9999999999]) rounded to a float.
float bp_llr_prior(double error_rate);

// The limits of the kernel's 32-bit sizes, checked before the driver or any
// large allocation: "CUDA qubit count exceeds u32 kernel limit" (the given
// n_qubits, or the largest index + 1), "CUDA check count exceeds u32 kernel
// limit" (checks or their total degree), "CUDA check matrix size overflow".
Status check_cuda_bposd_sizes(const CheckLists& checks, std::optional<uint64_t> n_qubits);

// Host bytes the constructor holds at once (the processor twin and the Tanner
// arrays); the constructor refuses (std::bad_alloc) more than the machine's
// memory before opening the driver.  Requires check_cuda_bposd_sizes to pass.
uint64_t cuda_bposd_host_bytes(const CheckLists& checks, std::optional<uint64_t> n_qubits);

struct CudaBpOsdEngine {
    DriverRef api;
    CUcontext context = nullptr;  // owned
    CUmodule module = nullptr;
    CUfunction kernel = nullptr;
    uint64_t n_qubits = 0, n_checks = 0, total_check_degree = 0, total_qubit_degree = 0;
    float llr_prior = 0;
    // c2q, c2q_offsets, q2c, q2c_offsets, h_col, c2q_pos, q2c_pos
    std::array<CUdeviceptr, 7> tanner{};
    BpOsdCore twin;

    PoisonMutex workspace_mutex;
    // bp_syndromes, bp_corrections, bp_beliefs, bp_msg_c2q, bp_msg_q2c, bp_sorted, bp_residual, bp_osd_ws
    std::array<CUdeviceptr, 8> workspace{};  // 0 when absent
    uint64_t capacity = 0;

    CudaBpOsdEngine() = default;
    CudaBpOsdEngine(const CudaBpOsdEngine&) = delete;
    CudaBpOsdEngine& operator=(const CudaBpOsdEngine&) = delete;
    ~CudaBpOsdEngine();
};

// Workspace byte counts for `shots` shots, in buffer order; fails with
// "CUDA batch size exceeds u32 kernel limit" when a count overflows.
Result<std::array<uint64_t, 8>> bp_osd_workspace_sizes(const CudaBpOsdEngine& e, uint64_t shots);

// Every step of the CUDA BP-OSD decoder's constructor after the argument checks.
Result<std::unique_ptr<CudaBpOsdEngine>> open_cuda_bposd_engine(CheckLists checks, std::optional<uint64_t> n_qubits,
                                                                 double error_rate, uint64_t ordinal,
                                                                 const DriverLoader& load_driver,
                                                                 const NvrtcLoader& load_compiler);

// batch x n_qubits correction bytes from the GPU, or the failure text.
Result<std::vector<uint8_t>> bp_osd_decode_batch_on_gpu(CudaBpOsdEngine& e, std::span<const uint8_t> syndromes,
                                                        uint64_t batch);
// The processor path: a copy of the twin decodes the shots one after another.
std::vector<uint8_t> bp_osd_decode_batch_on_processor(const CudaBpOsdEngine& e, std::span<const uint8_t> syndromes,
                                                      uint64_t batch);

}  // namespace velmor::gpu
