/*
 * Decides for each batch whether it runs on the GPU or on the processor, and keeps the outcome in
 * the atomic counters of GpuHealth. While healthy, a batch judged worth the GPU tries it first:
 * success clears the failure streak, and failure is counted before the batch falls back to the
 * processor. Once degraded, only every kProbeEvery-th call retries the GPU, and a successful probe
 * restores health. When texts are read, the failure text may release the workspace or degrade at
 * once.
 */
#include "gpu/gpu_health.h"

#include <algorithm>
#include <string>

#include "common/checked.h"

namespace velmor::gpu {

// Clears health but leaves gpu_recoveries as it is.
void GpuHealth::reset() {
    consecutive_failures = 0;
    total_failures = 0;
    probe_counter = 0;
    is_degraded = false;
}

bool uf_batch_worth_gpu(uint64_t batch, uint64_t n_edges, uint64_t n_qubits) {
    // A zero qubit count is treated as 1, so batch 8 with 0 qubits gives a product of 8, which is
    // below the threshold.
    if (batch < 8) return false;
    if (n_edges >= 500) return true;
    auto work = checked_mul(batch, std::max<uint64_t>(n_qubits, 1));
    // For example, 8 × 25000 = 200000 passes and 8 × 24999 fails.
    return !work || *work >= 200000;  // an overflowing product is certainly large enough
}

namespace {

void count_failure(GpuHealth& h, const std::string& text, const std::function<void()>& release_after_oom,
                   FailureTexts texts) {
    // With FailureTexts::ignored every match is false, so each failure takes the plain counting
    // path below.
    const auto has = [&](const char* s) { return texts == FailureTexts::read && text.find(s) != std::string::npos; };
    if (has("CUDA_ERROR_OUT_OF_MEMORY") || has("out of memory")) {
        // Out of memory only adds the release; the failure is still counted below like any other.
        release_after_oom();
    } else if (has("CUDA_ERROR_DEVICE_UNAVAILABLE") || has("device unavailable")) {
        h.is_degraded = true;
        // Jumps the streak straight to the threshold and returns early, so it is not incremented a
        // second time.
        h.consecutive_failures = kFailuresBeforeDegraded;
        h.total_failures += 1;
        return;
    }
    // fetch_add returns the old value, so n includes this failure; the third failure in a row
    // gives n = 3 and degrades.
    const uint64_t n = h.consecutive_failures.fetch_add(1) + 1;
    h.total_failures += 1;
    if (n >= kFailuresBeforeDegraded) h.is_degraded = true;
}

}  // namespace

Result<std::vector<uint8_t>> dispatch_batch(GpuHealth& h, bool worth_gpu, const BatchPaths& paths,
                                            FailureTexts texts) {
    if (h.is_degraded) {
        // Counts degraded calls, so with kProbeEvery at 10, calls 10, 20 and so on probe the GPU
        // even for small batches.
        const uint64_t n = h.probe_counter.fetch_add(1) + 1;
        if (n % kProbeEvery == 0) {
            auto r = paths.on_gpu();
            if (r) {
                h.is_degraded = false;
                h.consecutive_failures = 0;
                h.probe_counter = 0;
                h.gpu_recoveries += 1;
                return r;
            }
            // A failed probe adds only to the total: the streak stays put, and no text is read and
            // nothing is released.
            h.total_failures += 1;
        }
        return paths.on_processor();
    }
    if (worth_gpu) {
        auto r = paths.on_gpu();
        if (r) {
            h.consecutive_failures = 0;
            return r;
        }
        count_failure(h, r.error(), paths.release_after_oom, texts);
    }
    return paths.on_processor();
}

}  // namespace velmor::gpu
