// Test-only: one C++ implementation of the CUDA driver entry points that the
// decoders call, over host memory.  Used as an injected table in C++ tests and,
// exported under the driver's names, as a stand-in libcuda.so.1 for Python
// tests.  Never part of the product.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/cuda_runtime.h"

namespace velmor::gpu::testing {

// Back to a fresh driver: one device of compute capability 8.6, 1 GiB, no
// allocations, no injected failures, an empty call log.
void fake_cuda_reset();
void fake_cuda_set_devices(int count, int major, int minor);
// Total device memory; free memory is the total less what is allocated.
void fake_cuda_set_memory(uint64_t total_bytes);
// The nth call (1 = next) of `entry` from now on, and the `times` - 1 calls
// after it (times 0: every later call), return `code`.
void fake_cuda_fail(const std::string& entry, uint64_t nth, CUresult code, uint64_t times = 1);

struct FakeCudaCounts {
    uint64_t device_allocations = 0;   // live cuMemAlloc blocks
    uint64_t managed_allocations = 0;  // live cuMemAllocManaged blocks
    uint64_t allocated_bytes = 0;
    uint64_t contexts = 0;
    uint64_t modules = 0;
    uint64_t streams = 0;
    uint64_t launches = 0;  // since the reset
};
FakeCudaCounts fake_cuda_counts();

// One line per call since the reset: the entry name, then details for
// allocations, copies, launches and stream operations.
std::vector<std::string> fake_cuda_log();

// A driver table whose entries are the fake's.
DriverRef fake_driver_api();

}  // namespace velmor::gpu::testing
