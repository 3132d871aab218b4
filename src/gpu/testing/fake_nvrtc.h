// Test-only: a scripted NVRTC table, for the cache path and every failure
// text of the compile operation.  Never part of the product.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/cuda_runtime.h"

namespace velmor::gpu::testing {

struct FakeNvrtcScript {
    nvrtcResult create = 0, compile = 0, log_size = 0, log = 0, ptx_size = 0, ptx = 0, destroy = 0;
    std::string log_text;        // the log without its NUL ("" gives a size of 1)
    bool error_string_null = false;  // nvrtcGetErrorString returns null
    std::string ptx_text =
        "//\n.version 8.0\n.target sm_52\n.address_size 64\n\n.visible .entry uf_decode_batch_cuda(\n)\n{\n}\n"
        ".visible .entry bp_osd_decode_batch_cuda(\n)\n{\n}\n";
};

struct FakeNvrtcCounts {
    uint64_t creates = 0, compiles = 0, destroys = 0, live_programs = 0;
    std::vector<std::string> last_options;
    std::string last_name;
};

void fake_nvrtc_set(const FakeNvrtcScript& script);  // also clears the counts
FakeNvrtcCounts fake_nvrtc_counts();
NvrtcApi fake_nvrtc_api();

}  // namespace velmor::gpu::testing
