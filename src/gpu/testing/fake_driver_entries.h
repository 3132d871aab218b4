// Test-only: the fake driver's entry points, declared from the product's own
// function types and with C linkage, so that the stand-in libcuda.so.1
// exports them under the driver's names.
#pragma once

#include <type_traits>

#include "gpu/cuda_runtime.h"

namespace velmor::gpu::testing::fake {

extern "C" {
#define VELMOR_FAKE_DECLARE(name) std::remove_pointer_t<name##_t> name;
VELMOR_CUDA_DRIVER_ENTRIES(VELMOR_FAKE_DECLARE)
#undef VELMOR_FAKE_DECLARE
}

}  // namespace velmor::gpu::testing::fake
