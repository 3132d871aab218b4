// Test-only: NVRTC allocates a buffer when it is loaded and never frees it.
// The decoders close the compiler after each compilation, which would leave
// that buffer unreachable and fail the leak checker; keeping the library
// mapped for the whole test program keeps it reachable.
#pragma once

#include <dlfcn.h>

namespace velmor::gpu::testing {

inline void* const nvrtc_pinned = dlopen("libnvrtc.so", RTLD_LAZY | RTLD_NODELETE);

}  // namespace velmor::gpu::testing
