// Test-only: the controls of the stand-in libcuda.so.1, for ctypes.
#include <cstdint>
#include <string>

#include "gpu/testing/fake_driver.h"

using namespace velmor::gpu::testing;

extern "C" {

void velmor_fake_cuda_reset() { fake_cuda_reset(); }
void velmor_fake_cuda_set_devices(int count, int major, int minor) { fake_cuda_set_devices(count, major, minor); }
void velmor_fake_cuda_set_memory(uint64_t total) { fake_cuda_set_memory(total); }
void velmor_fake_cuda_fail(const char* entry, uint64_t nth, int code, uint64_t times) {
    fake_cuda_fail(entry, nth, code, times);
}
// live device blocks, managed blocks, bytes, contexts, modules, streams, launches
void velmor_fake_cuda_counts(uint64_t out[7]) {
    const FakeCudaCounts c = fake_cuda_counts();
    const uint64_t v[7] = {c.device_allocations, c.managed_allocations, c.allocated_bytes, c.contexts,
                           c.modules, c.streams, c.launches};
    for (int i = 0; i < 7; ++i) out[i] = v[i];
}
// The call log as lines joined by '\n', copied into buf (NUL-terminated);
// returns the bytes the whole log needs.
uint64_t velmor_fake_cuda_log(char* buf, uint64_t size) {
    std::string all;
    for (const std::string& line : fake_cuda_log()) all += line + "\n";
    if (buf && size) {
        const uint64_t n = std::min<uint64_t>(all.size(), size - 1);
        all.copy(buf, n);
        buf[n] = '\0';
    }
    return all.size() + 1;
}
}

// NVRTC, loaded in the same process, looks the driver up by its soname and asks
// it for private tables; the stand-in has none to offer.
extern "C" int cuGetExportTable(const void** table, const void*) {
    if (table) *table = nullptr;
    return 801;  // CUDA_ERROR_NOT_SUPPORTED
}
