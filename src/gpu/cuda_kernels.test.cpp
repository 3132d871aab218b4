// GCC 12 reports std::regex's own std::function members as maybe-uninitialized
// when the sanitizers are on (a false positive inside the library); warnings
// are errors, so it is silenced for this file alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "gpu/cuda_kernels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "gpu/testing/fake_nvrtc.h"
#include "gpu/testing/nvrtc_pin.h"

namespace velmor::gpu {
namespace {

using testing::FakeNvrtcScript;
using testing::fake_nvrtc_api;
using testing::fake_nvrtc_counts;
using testing::fake_nvrtc_set;

// The shipped text must have no NUL, because the source path refuses it, as the last test shows.
// Every LF must follow a CR, there must be no #include, and both entry points must be declared
// extern "C" so their symbols are not mangled.
TEST(KernelSource, ShippedTextHasCrlfLinesAndNoNul) {
    const std::string_view src = cuda_kernel_source();
    ASSERT_FALSE(src.empty());
    EXPECT_EQ(src.find('\0'), std::string_view::npos);
    size_t lf = 0;
    // Every LF is checked. Asserting i > 0 first keeps src[i - 1] from reading before the start.
    for (size_t i = 0; i < src.size(); ++i)
        if (src[i] == '\n') {
            ++lf;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(src[i - 1], '\r') << "bare LF at byte " << i;
        }
    // A floor of 100 line ends catches a text that was cut short.
    EXPECT_GT(lf, 100u);
    EXPECT_EQ(src.find("#include"), std::string_view::npos);
    EXPECT_NE(src.find("extern \"C\" __global__ void uf_decode_batch_cuda("), std::string_view::npos);
    EXPECT_NE(src.find("extern \"C\" __global__ void bp_osd_decode_batch_cuda("), std::string_view::npos);
}

// Three known FNV-1a outputs, one of them for the empty input, pin the hash that forms part of the
// cache key.
TEST(KernelSource, Fnv1a64MatchesReferenceValues) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

// The real compiler, once per architecture for the whole test program.
const std::vector<char>& real_ptx(int major, int minor) {
    // The function-local map holds one compilation per (major, minor) for the whole test process.
    // An empty slot means the text was never compiled or the compile failed, so a failure is tried
    // again on the next call.
    static std::map<std::pair<int, int>, std::vector<char>> done;
    auto& slot = done[{major, minor}];
    // operator[] inserts an empty vector for a new key, so the compile below runs at most once per
    // success.
    if (slot.empty()) {
        auto api = load_nvrtc();
        EXPECT_TRUE(api) << api.error();
        // When the load fails, the still-empty slot is returned, and callers assert that it is not
        // empty.
        if (!api) return slot;
        auto ptx = compile_cuda_kernels(*api, major, minor);
        EXPECT_TRUE(ptx) << ptx.error();
        if (ptx) slot = *ptx;
    }
    return slot;
}

// For compute 7.5 and 8.6 the test checks four things: the PTX ends in NUL, it targets the
// matching sm_, the parameter types of each entry are in the order the host packs them, and no
// shared memory or atomics appear.
TEST(RealNvrtc, CompilesForTuringAndAmpereWithTheDeclaredEntry) {
    VELMOR_SKIP_WITHOUT_NVRTC();
    for (auto [major, minor] : {std::pair{7, 5}, std::pair{8, 6}}) {
        const std::vector<char>& ptx = real_ptx(major, minor);
        ASSERT_FALSE(ptx.empty());
        EXPECT_EQ(ptx.back(), '\0') << "the size counts the terminating NUL";
        // Building the string from data() stops at the first NUL, which is the terminator checked
        // above.
        const std::string text(ptx.data());
        // Major 8 and minor 6 give ".target sm_86".
        EXPECT_NE(text.find(".target sm_" + std::to_string(major) + std::to_string(minor)), std::string::npos);
        // Each kernel's parameter list, as the host packs it.
        const std::pair<const char*, std::vector<std::string>> kernels[] = {
            {"uf_decode_batch_cuda",
             {"u64", "u64", "u64", "u64", "u64", "u64", "u64", "u32", "u32", "u32", "u32", "u32", "u64", "u64"}},
            {"bp_osd_decode_batch_cuda",
             {"u64", "u64", "u64", "u64", "u64", "u64", "u64", "f32", "u32", "u32", "u32", "u32", "u32", "u64",
              "u64", "u64", "u64", "u64", "u64", "u64", "u64", "u32"}},
        };
        // Captures only the type of each ".param" declaration, not the parameter name that follows
        // it.
        const std::regex param(R"(\.param \.(u64|u32|f32) )");
        for (const auto& [name, want] : kernels) {
            std::smatch m;
            // The capture runs from the entry's opening parenthesis to the first closing one,
            // which is the whole parameter list.
            ASSERT_TRUE(std::regex_search(
                text, m, std::regex(std::string(R"(\.visible \.entry )") + name + R"(\(([^)]*)\))")))
                << name;
            const std::string params = m[1];
            std::vector<std::string> types;
            for (std::sregex_iterator it(params.begin(), params.end(), param), end; it != end; ++it)
                types.push_back((*it)[1]);
            EXPECT_EQ(types, want) << name;
        }
        // Neither text may appear anywhere in the PTX for either architecture.
        EXPECT_EQ(text.find(".shared"), std::string::npos);
        EXPECT_EQ(text.find("atom."), std::string::npos);
    }
}

// After a real 8.6 compilation, a table whose program creation is scripted to fail must still
// return the same bytes.
TEST(RealNvrtc, SecondCompilationComesFromTheCache) {
    VELMOR_SKIP_WITHOUT_NVRTC();
    ASSERT_FALSE(real_ptx(8, 6).empty());
    // A compiler whose every entry fails would be noticed on a miss.
    fake_nvrtc_set({.create = 5});
    NvrtcApi failing = fake_nvrtc_api();
    auto again = compile_cuda_kernels(failing, 8, 6);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, real_ptx(8, 6));
    // Zero creates shows that the compiler was never entered and that the cached entry served the
    // call.
    EXPECT_EQ(fake_nvrtc_counts().creates, 0u);
}

// rfind with position 0 is a prefix test, so any log text after the code name is allowed.
TEST(RealNvrtc, UnsupportedArchitectureGivesTheCompileFailureText) {
    VELMOR_SKIP_WITHOUT_NVRTC();
    auto api = load_nvrtc();
    ASSERT_TRUE(api) << api.error();
    auto r = compile_cuda_kernels(*api, 5, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("nvrtcCompileProgram failed: NVRTC_ERROR_INVALID_OPTION", 0), 0u) << r.error();
}

// Writes the cached 8.6 PTX to a temporary folder for this process, assembles it with ptxas for
// sm_86, and prints ptxas's stderr on failure. The test skips when ptxas is not at the fixed
// toolkit path.
TEST(RealNvrtc, PtxasAcceptsTheAmperePtx) {
    const char* ptxas = "/usr/local/cuda/bin/ptxas";
    if (!std::filesystem::exists(ptxas)) GTEST_SKIP() << "no ptxas in this toolkit";
    VELMOR_SKIP_WITHOUT_NVRTC();
    const std::vector<char>& ptx = real_ptx(8, 6);
    ASSERT_FALSE(ptx.empty());
    // The process id in the folder name keeps test processes that run in parallel apart.
    const auto dir = std::filesystem::temp_directory_path() / ("velmor_ptxas_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream f(dir / "k.ptx", std::ios::binary);
        // size() - 1 leaves out the trailing NUL, so ptxas reads only the text.
        f.write(ptx.data(), static_cast<std::streamsize>(ptx.size() - 1));
    }
    const std::string cmd = std::string(ptxas) + " -arch=sm_86 " + (dir / "k.ptx").string() + " -o " +
                            (dir / "k.cubin").string() + " 2>" + (dir / "err.txt").string();
    const int rc = std::system(cmd.c_str());
    std::ifstream err(dir / "err.txt");
    // The diagnostics are read into diag before the folder is removed, so they can still be shown.
    const std::string diag((std::istreambuf_iterator<char>(err)), {});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(rc, 0) << diag;
}

// Each scripted failure, on architectures nothing else compiles for.
TEST(FakeNvrtc, EveryFailureTextAndNothingCachedAfterIt) {
    struct Case {
        const char* what;
        FakeNvrtcScript script;
        const char* want;
    };
    // The compile cases pin how the log is added. It follows a newline only when it is non-empty
    // and both log calls succeed, and invalid UTF-8 becomes U+FFFD. A null error string falls back
    // to nvrtcResult(code).
    const Case cases[] = {
        {"create", {.create = 1}, "nvrtcCreateProgram failed: NVRTC_ERROR_OUT_OF_MEMORY"},
        {"compile with log", {.compile = 6, .log_text = "line 3: error"},
         "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION\nline 3: error"},
        {"compile, log of only the NUL", {.compile = 6, .log_text = ""},
         "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION"},
        {"compile, log size fails", {.compile = 6, .log_size = 3, .log_text = "hidden"},
         "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION"},
        {"compile, log fails", {.compile = 6, .log = 3, .log_text = "hidden"},
         "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION"},
        {"compile, invalid UTF-8 in log", {.compile = 6, .log_text = "bad \xff byte"},
         "nvrtcCompileProgram failed: NVRTC_ERROR_COMPILATION\nbad \xEF\xBF\xBD byte"},
        {"compile, unnamed code", {.compile = 6, .error_string_null = true},
         "nvrtcCompileProgram failed: nvrtcResult(6)"},
        {"ptx size", {.ptx_size = 1}, "nvrtcGetPTXSize failed: NVRTC_ERROR_OUT_OF_MEMORY"},
        {"ptx", {.ptx = 3}, "nvrtcGetPTX failed: NVRTC_ERROR_INVALID_INPUT"},
        {"destroy", {.destroy = 3}, "nvrtcDestroyProgram failed: NVRTC_ERROR_INVALID_INPUT"},
    };
    // Every case fails, so 91.1 never gets a cache entry and each iteration reaches the scripted
    // compiler afresh.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_nvrtc_set(c.script);
        NvrtcApi api = fake_nvrtc_api();
        auto r = compile_cuda_kernels(api, 91, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        EXPECT_EQ(fake_nvrtc_counts().live_programs, 0u) << "the program is always destroyed";
    }
    // A failure leaves nothing behind: the next call compiles.
    fake_nvrtc_set({});
    NvrtcApi api = fake_nvrtc_api();
    // Compute 9.1 becomes "compute_911", which is major and minor written together, followed by
    // "--std=c++17". The program is named kKernelProgramName.
    auto ok = compile_cuda_kernels(api, 91, 1);
    ASSERT_TRUE(ok) << ok.error();
    const auto counts = fake_nvrtc_counts();
    EXPECT_EQ(counts.compiles, 1u);
    EXPECT_EQ(counts.last_name, "velmor_cuda_kernels.cu");
    EXPECT_EQ(counts.last_options, (std::vector<std::string>{"--gpu-architecture=compute_911", "--std=c++17"}));
}

// A different architecture or a different source text misses the cache, while the same pair hits
// it.
TEST(FakeNvrtc, ArchitecturesAndSourcesHaveSeparateEntries) {
    fake_nvrtc_set({.ptx_text = "first"});
    NvrtcApi api = fake_nvrtc_api();
    ASSERT_TRUE(compile_cuda_kernels(api, 92, 0));
    fake_nvrtc_set({.ptx_text = "second"});
    auto other_arch = compile_cuda_kernels(api, 92, 1);
    auto other_source = compile_cuda_source(api, "// another text\r\n", 92, 0);
    // This repeat returns the earlier "first" bytes, so it was served without reaching the
    // rescripted compiler.
    auto cached = compile_cuda_kernels(api, 92, 0);
    ASSERT_TRUE(other_arch && other_source && cached);
    EXPECT_STREQ(other_arch->data(), "second");
    EXPECT_STREQ(other_source->data(), "second");
    EXPECT_STREQ(cached->data(), "first");
    EXPECT_EQ(fake_nvrtc_counts().compiles, 2u);
}

// The NUL at index 2 of "ab\0cd" is refused, with its position in the text, before any program is
// created.
TEST(FakeNvrtc, SourceWithNulIsRefusedBeforeTheCompiler) {
    fake_nvrtc_set({});
    NvrtcApi api = fake_nvrtc_api();
    const std::string src("ab\0cd", 5);
    auto r = compile_cuda_source(api, src, 93, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CUDA source contains NUL: nul byte found in provided data at position: 2");
    EXPECT_EQ(fake_nvrtc_counts().creates, 0u);
}

}  // namespace
}  // namespace velmor::gpu
