// Test-only: NVRTC allocates a buffer when it is loaded and never frees it.
// The decoders close the compiler after each compilation, which would leave
// that buffer unreachable and fail the leak checker; keeping the library
// mapped for the whole test program keeps it reachable.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "gpu/cuda_runtime.h"

namespace velmor::gpu::testing {

inline void* const nvrtc_pinned = dlopen("libnvrtc.so", RTLD_LAZY | RTLD_NODELETE);

}  // namespace velmor::gpu::testing

// The real compiler comes with the CUDA toolkit, which a machine may lack: a
// test that needs it skips there, with the loader's text as the reason.
#define VELMOR_SKIP_WITHOUT_NVRTC()                                                        \
    do {                                                                                   \
        if (auto velmor_nvrtc = ::velmor::gpu::load_nvrtc(); !velmor_nvrtc)                \
            GTEST_SKIP() << "needs NVRTC (CUDA toolkit): " << velmor_nvrtc.error();        \
    } while (0)
