// Where a GPU decoder's batch runs: on the GPU while it is healthy and the
// batch is worth it, on the processor otherwise; repeated GPU failures switch
// to the processor with a GPU probe every tenth call.  A pure function of the
// two ways to decode, so it is tested without any driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/result.h"

namespace velmor::gpu {

struct GpuHealth {
    std::atomic<uint64_t> consecutive_failures{0};
    std::atomic<uint64_t> total_failures{0};
    std::atomic<uint64_t> gpu_recoveries{0};
    std::atomic<uint64_t> probe_counter{0};
    std::atomic<bool> is_degraded{false};

    // Back to healthy; gpu_recoveries is kept.
    void reset();
};

inline constexpr uint64_t kFailuresBeforeDegraded = 3;
inline constexpr uint64_t kProbeEvery = 10;

// The union-find decoder's size rule: batch >= 8 and (E >= 500 or
// batch x max(n_qubits, 1) >= 200,000).
bool uf_batch_worth_gpu(uint64_t batch, uint64_t n_edges, uint64_t n_qubits);

using BatchRun = std::function<Result<std::vector<uint8_t>>()>;

struct BatchPaths {
    BatchRun on_gpu;                         // the GPU attempt (its text decides the fallback)
    std::function<void()> release_after_oom;  // frees the device workspace
    BatchRun on_processor;                   // the fallback, whose failure is the caller's
};

// What a GPU failure's text decides: the union-find decoder releases its
// workspace after running out of memory and degrades at once when the device
// is unavailable; the BP-OSD decoder only counts.
enum class FailureTexts { read, ignored };

// One non-empty batch.  `worth_gpu` is the size rule's verdict for it.
Result<std::vector<uint8_t>> dispatch_batch(GpuHealth& health, bool worth_gpu, const BatchPaths& paths,
                                            FailureTexts texts = FailureTexts::read);

}  // namespace velmor::gpu
