/*
 * Runs the kernel source on the processor by including it inside `device`, with `__global__`
 * defined empty and thread-local built-ins, so each kernel becomes a plain function.
 * `for_each_thread` sets the built-ins and calls a kernel once per thread, one after another.
 * `run_uf` and `run_bp_osd` unpack a launch's parameter array into each kernel's arguments, and
 * `find_host_kernel` picks one of them by name.
 */
#include "gpu/testing/host_kernels.h"

#include <cmath>
#include <cstdint>

namespace velmor::gpu::testing {
namespace device {

// The few built-ins the kernel text uses.
struct uint3_t_ {
    unsigned int x = 0, y = 0, z = 0;
};
// Being `thread_local` gives each test thread its own built-ins.
thread_local uint3_t_ blockIdx, blockDim, threadIdx;
using ::fabsf;
using ::fminf;

#define __global__
#include "gpu/velmor_cuda_kernels.cu"
#undef __global__

}  // namespace device

namespace {

template <class T>
T arg(void** params, int i) {
    // Each params entry points at its argument, so `T` must match the type the launcher stored,
    // such as a 32-bit unsigned count.
    return *static_cast<T*>(params[i]);
}

template <class Body>
void for_each_thread(Dim3 grid, Dim3 block, Body body) {
    // Only x is walked; y and z of the indices stay 0. Grid {2} by block {128} gives 256 calls, bx
    // 0..1 by tx 0..127, with no overlap between threads.
    device::blockDim = {block.x, block.y, block.z};
    for (unsigned int bx = 0; bx < grid.x; ++bx)
        for (unsigned int tx = 0; tx < block.x; ++tx) {
            device::blockIdx = {bx, 0, 0};
            device::threadIdx = {tx, 0, 0};
            body();
        }
}

template <class P>
P* ptr(void** params, int i) {
    // Buffer arguments arrive as 64-bit addresses, so each is read as `uint64_t` and turned back
    // into a pointer, which must point at host memory.
    return reinterpret_cast<P*>(static_cast<uintptr_t>(arg<uint64_t>(params, i)));
}

void run_uf(Dim3 grid, Dim3 block, void** p) {
    for_each_thread(grid, block, [&] {
        // Indices 0 to 13 follow the kernel's parameter order.
        device::uf_decode_batch_cuda(ptr<const unsigned char>(p, 0), ptr<const unsigned int>(p, 1),
                                     ptr<const unsigned int>(p, 2), ptr<const unsigned int>(p, 3),
                                     ptr<unsigned char>(p, 4), ptr<unsigned int>(p, 5), ptr<unsigned char>(p, 6),
                                     arg<unsigned int>(p, 7), arg<unsigned int>(p, 8), arg<unsigned int>(p, 9),
                                     arg<unsigned int>(p, 10), arg<unsigned int>(p, 11), ptr<const float>(p, 12),
                                     ptr<float>(p, 13));
    });
}

void run_bp_osd(Dim3 grid, Dim3 block, void** p) {
    for_each_thread(grid, block, [&] {
        // Indices 0 to 21 follow the kernel's parameter order.
        device::bp_osd_decode_batch_cuda(
            ptr<const unsigned char>(p, 0), ptr<const unsigned int>(p, 1), ptr<const unsigned int>(p, 2),
            ptr<const unsigned int>(p, 3), ptr<const unsigned int>(p, 4), ptr<const unsigned int>(p, 5),
            ptr<const unsigned int>(p, 6), arg<float>(p, 7), arg<unsigned int>(p, 8), arg<unsigned int>(p, 9),
            arg<unsigned int>(p, 10), arg<unsigned int>(p, 11), arg<unsigned int>(p, 12), ptr<unsigned char>(p, 13),
            ptr<float>(p, 14), ptr<float>(p, 15), ptr<float>(p, 16), ptr<unsigned int>(p, 17),
            ptr<const unsigned char>(p, 18), ptr<unsigned char>(p, 19), ptr<unsigned int>(p, 20),
            arg<unsigned int>(p, 21));
    });
}

}  // namespace

HostKernel find_host_kernel(std::string_view name) {
    if (name == "uf_decode_batch_cuda") return run_uf;
    if (name == "bp_osd_decode_batch_cuda") return run_bp_osd;
    // Any other name gives null.
    return nullptr;
}

}  // namespace velmor::gpu::testing
