/*
 * Tests library loading, symbol lookup, result texts and the runtime probe. The loader tests use
 * the real system loader. Tests that need NVRTC skip without it through VELMOR_SKIP_WITHOUT_NVRTC.
 * The code-to-text and probe tests use the driver table from fake_driver_api, whose error names,
 * device count and failing calls the test scripts.
 */
#include "gpu/cuda_runtime.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "gpu/testing/fake_driver.h"
#include "gpu/testing/nvrtc_pin.h"

namespace velmor::gpu {
namespace {

TEST(GpuLibraries, NoDriverOnThisMachine) {
    // The machines that run these tests have the toolkit but no driver.
    auto driver = load_cuda_driver();
    if (driver) GTEST_SKIP() << "a CUDA driver is installed here";
    // This is a prefix test, and the loader text for the last name tried follows the prefix.
    EXPECT_EQ(driver.error().rfind("CUDA driver library not found: ", 0), 0u) << driver.error();
    EXPECT_NE(driver.error().find("libcuda.so"), std::string::npos) << "the last name tried is reported";
    // Without a driver the probe gives false before it tries the compiler.
    EXPECT_FALSE(probe_cuda_runtime());
}

// Every slot of the table must be filled after loading. Moving it out then leaves the source
// without a handle.
TEST(GpuLibraries, CompilerLoadsWithEveryEntryPoint) {
    VELMOR_SKIP_WITHOUT_NVRTC();
    auto nvrtc = load_nvrtc();
    ASSERT_TRUE(nvrtc) << nvrtc.error();
    EXPECT_NE(nvrtc->handle, nullptr);
#define VELMOR_CHECK_SET(name) EXPECT_NE(nvrtc->name, nullptr) << #name;
    VELMOR_NVRTC_ENTRIES(VELMOR_CHECK_SET)
#undef VELMOR_CHECK_SET
    NvrtcApi moved(std::move(*nvrtc));
    // The moved-from table keeps copies of the pointers, but its null handle keeps its destructor
    // from calling dlclose.
    EXPECT_EQ(nvrtc->handle, nullptr) << "only one owner closes the library";
    EXPECT_NE(moved.handle, nullptr);
}

TEST(GpuLibraries, OpenFirstLibraryKeepsTheLastLoaderText) {
    auto none = open_first_library({"libvelmor_absent_one.so", "libvelmor_absent_two.so"});
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().find("libvelmor_absent_two.so"), std::string::npos) << none.error();
    EXPECT_EQ(none.error().find("libvelmor_absent_one.so"), std::string::npos) << none.error();
    // An empty list never enters the loop, so the default text is returned.
    auto empty = open_first_library({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "dlopen failed, but system did not report the error");
    // A folder name that is not UTF-8 (from a search path) reaches the text as U+FFFD.
    auto raw = open_first_library({"/velmor-absent-\xff/libcuda.so.1"});
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().rfind("/velmor-absent-\xEF\xBF\xBD/libcuda.so.1: ", 0), 0u) << raw.error();
    // Any library every machine has: the search itself needs no toolkit.
    auto found = open_first_library({"libvelmor_absent_one.so", "libm.so.6"});
    ASSERT_TRUE(found) << found.error();
    dlclose(*found);
}

// Looking up a driver name in the compiler library fails, and loader text must follow the prefix.
// The templated resolve succeeds for a name the library does export.
TEST(GpuLibraries, MissingEntryPointNamesItself) {
    VELMOR_SKIP_WITHOUT_NVRTC();
    auto h = open_first_library({"libnvrtc.so"});
    ASSERT_TRUE(h) << h.error();
    auto r = resolve_gpu_symbol_address(*h, "cuMemHostAlloc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("GPU runtime symbol cuMemHostAlloc: ", 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), std::string("GPU runtime symbol cuMemHostAlloc: ").size());
    nvrtcGetErrorString_t fn = nullptr;
    EXPECT_TRUE(resolve_gpu_symbol(*h, "nvrtcGetErrorString", &fn));
    ASSERT_NE(fn, nullptr);
    dlclose(*h);
}

// Codes the fake driver names get a name and a description. For 999 and -5 both fall back: the
// numeric CUresult and "no driver error string".
TEST(GpuLibraries, DriverResultTexts) {
    testing::fake_cuda_reset();
    DriverRef api = testing::fake_driver_api();
    EXPECT_TRUE(check_cu_result(*api, 0, "cuInit"));
    const std::pair<CUresult, const char*> cases[] = {
        {2, "cuMemcpyHtoD(syndromes) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {46, "cuMemcpyHtoD(syndromes) failed: CUDA_ERROR_DEVICE_UNAVAILABLE (CUDA-capable device(s) is/are busy or "
             "unavailable)"},
        {999, "cuMemcpyHtoD(syndromes) failed: CUresult(999) (no driver error string)"},
        {-5, "cuMemcpyHtoD(syndromes) failed: CUresult(-5) (no driver error string)"},
    };
    for (auto [code, want] : cases) {
        auto s = check_cu_result(*api, code, "cuMemcpyHtoD(syndromes)");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), want);
    }
    // A name without a description.
    testing::fake_cuda_fail("cuGetErrorString", 1, 1);
    // With the description lookup failing, the name is still reported.
    EXPECT_EQ(cu_error_text(*api, 2, "cuInit"), "cuInit failed: CUDA_ERROR_OUT_OF_MEMORY (no driver error string)");
}

// The probe is true only when both loaders succeed, cuInit returns 0 and the count is above 0.
// Zero devices, a failed cuInit or a failed count each give false.
TEST(GpuLibraries, ProbeNeedsBothLibrariesAnInitialisedDriverAndADevice) {
    using namespace testing;
    auto driver = [] { return Result<DriverRef>(fake_driver_api()); };
    // A default NvrtcApi has a null handle, so destroying it closes nothing.
    auto compiler = [] { return Result<NvrtcApi>(NvrtcApi{}); };
    auto no_driver = [] { return Result<DriverRef>(fail("CUDA driver library not found: x")); };
    auto no_compiler = [] { return Result<NvrtcApi>(fail("NVRTC library not found: x")); };
    fake_cuda_reset();
    EXPECT_TRUE(probe_cuda_runtime(driver, compiler));
    EXPECT_FALSE(probe_cuda_runtime(no_driver, compiler));
    EXPECT_FALSE(probe_cuda_runtime(driver, no_compiler));
    fake_cuda_set_devices(0, 8, 6);
    EXPECT_FALSE(probe_cuda_runtime(driver, compiler));
    fake_cuda_reset();
    fake_cuda_fail("cuInit", 1, 3);
    EXPECT_FALSE(probe_cuda_runtime(driver, compiler));
    fake_cuda_fail("cuDeviceGetCount", 1, 3);
    EXPECT_FALSE(probe_cuda_runtime(driver, compiler));
    // The scripted count failure affects only one probe, and the next one succeeds.
    EXPECT_TRUE(probe_cuda_runtime(driver, compiler));
}

}  // namespace
}  // namespace velmor::gpu
