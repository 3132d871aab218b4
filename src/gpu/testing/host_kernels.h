// Test-only: the embedded kernel text compiled by the host compiler, run
// thread by thread on the processor.  Never part of the product.
#pragma once

#include <string_view>

namespace velmor::gpu::testing {

struct Dim3 {
    unsigned int x = 1, y = 1, z = 1;
};

// Runs a kernel for every thread of grid x block, reading its arguments from
// a launch's parameter array (pointers to each argument, in order).
using HostKernel = void (*)(Dim3 grid, Dim3 block, void** params);

// The host build of a kernel named in the source, or null.
HostKernel find_host_kernel(std::string_view name);

}  // namespace velmor::gpu::testing
