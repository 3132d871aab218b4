/*
 * Scripted NVRTC entry points for tests, all sharing one mutex, the current `script` and the
 * `counts` it resets. Each entry records what it was asked in `counts` and returns the result code
 * the script names for it, so a test can fail any single step of a compilation. `fake_nvrtc_set`
 * installs a script, and `fake_nvrtc_api` hands the entries out as a table. Program handles are
 * heap ints counted in `live_programs`, so tests can check that each create is matched by a
 * destroy.
 */
#include "gpu/testing/fake_nvrtc.h"

#include <cstring>
#include <mutex>

namespace velmor::gpu::testing {
namespace {

std::mutex mutex;
FakeNvrtcScript script;
FakeNvrtcCounts counts;

nvrtcResult create(nvrtcProgram* prog, const char* src, const char* name, int num_headers, const char* const*,
                   const char* const*) {
    std::lock_guard lock(mutex);
    counts.creates += 1;
    counts.last_name = name ? name : "";
    // A nonzero scripted code returns before anything is allocated, so `*prog` is left unwritten
    // and `live_programs` is unchanged.
    if (script.create) return script.create;
    if (!prog || !src || num_headers != 0) return 7;  // NVRTC_ERROR_INVALID_INPUT
    *prog = reinterpret_cast<nvrtcProgram>(new int(0));
    counts.live_programs += 1;
    return 0;
}

nvrtcResult compile(nvrtcProgram, int n, const char* const* options) {
    std::lock_guard lock(mutex);
    counts.compiles += 1;
    // The options are recorded even when the script fails the compile, so a test can still inspect
    // the flags.
    counts.last_options.assign(options, options + n);
    return script.compile;
}

nvrtcResult ptx_size(nvrtcProgram, size_t* size) {
    std::lock_guard lock(mutex);
    *size = script.ptx_text.size() + 1;
    return script.ptx_size;
}

nvrtcResult ptx(nvrtcProgram, char* out) {
    std::lock_guard lock(mutex);
    if (script.ptx) return script.ptx;
    // The caller's buffer must hold the size `ptx_size` reported, because the text is copied with
    // its NUL.
    std::memcpy(out, script.ptx_text.c_str(), script.ptx_text.size() + 1);
    return 0;
}

nvrtcResult log_size(nvrtcProgram, size_t* size) {
    std::lock_guard lock(mutex);
    *size = script.log_text.size() + 1;
    return script.log_size;
}

nvrtcResult log(nvrtcProgram, char* out) {
    std::lock_guard lock(mutex);
    if (script.log) return script.log;
    std::memcpy(out, script.log_text.c_str(), script.log_text.size() + 1);
    return 0;
}

nvrtcResult destroy(nvrtcProgram* prog) {
    std::lock_guard lock(mutex);
    counts.destroys += 1;
    // A null pointer or handle still counts as a destroy but frees nothing; nulling the handle
    // makes a second destroy a no-op.
    if (prog && *prog) {
        delete reinterpret_cast<int*>(*prog);
        *prog = nullptr;
        counts.live_programs -= 1;
    }
    return script.destroy;
}

const char* error_string(nvrtcResult code) {
    std::lock_guard lock(mutex);
    if (script.error_string_null) return nullptr;
    switch (code) {
        case 0: return "NVRTC_SUCCESS";
        case 1: return "NVRTC_ERROR_OUT_OF_MEMORY";
        case 3: return "NVRTC_ERROR_INVALID_INPUT";
        case 5: return "NVRTC_ERROR_INVALID_OPTION";
        case 6: return "NVRTC_ERROR_COMPILATION";
        default: return "NVRTC_ERROR_INTERNAL_ERROR";
    }
}

}  // namespace

void fake_nvrtc_set(const FakeNvrtcScript& s) {
    std::lock_guard lock(mutex);
    script = s;
    // The counts are cleared together with the script, so each test starts counting from zero.
    counts = {};
}

FakeNvrtcCounts fake_nvrtc_counts() {
    std::lock_guard lock(mutex);
    return counts;
}

NvrtcApi fake_nvrtc_api() {
    NvrtcApi api;
    api.nvrtcCreateProgram = create;
    api.nvrtcCompileProgram = compile;
    api.nvrtcGetPTXSize = ptx_size;
    api.nvrtcGetPTX = ptx;
    api.nvrtcGetProgramLogSize = log_size;
    api.nvrtcGetProgramLog = log;
    api.nvrtcDestroyProgram = destroy;
    api.nvrtcGetErrorString = error_string;
    return api;
}

}  // namespace velmor::gpu::testing
