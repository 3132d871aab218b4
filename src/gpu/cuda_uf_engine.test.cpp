// The engine and the constructor's steps against the fake driver (host memory,
// host-built kernel) and the scripted compiler.
#include "gpu/cuda_uf_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>

#include "core/batch.h"
#include "core/test_codes.h"
#include "gpu/cuda_batch.h"
#include "gpu/testing/fake_gpu_test.h"

namespace velmor::gpu {
namespace {

using namespace gpu::testing;
using velmor::testing::planar_checks;
using velmor::testing::random_syndrome;
using velmor::testing::random_weights;

// Result codes the fake driver is told to return; the expected texts show them as out of memory
// and launch failed.
constexpr CUresult kOutOfMemory = 2, kLaunchFailed = 719;

// Fixture over the fake driver, which logs each call as a text line and keeps the allocation,
// stream, context and module counts checked below.
class Engine : public FakeGpuTest {
protected:
    // Opens an engine through open_cuda_uf_engine with loaders that hand out the fake driver and
    // fake compiler. ordinal picks the device and n_qubits is passed through.
    static Result<std::unique_ptr<CudaUfEngine>> open(CheckLists checks,
                                                      std::optional<std::vector<double>> weights = std::nullopt,
                                                      uint64_t ordinal = 0,
                                                      std::optional<uint64_t> n_qubits = std::nullopt) {
        return open_cuda_uf_engine(
            std::move(checks), n_qubits, weights, ordinal, [] { return Result<DriverRef>(fake_driver_api()); },
            [] { return Result<NvrtcApi>(fake_nvrtc_api()); });
    }

    // Concatenates n syndromes of g.n_checks bytes each, drawn from one generator seeded by seed,
    // so a batch is reproducible.
    static std::vector<uint8_t> shots(const DecodingGraph& g, uint64_t n, uint64_t seed) {
        std::mt19937_64 rng(seed);
        std::vector<uint8_t> all;
        for (uint64_t i = 0; i < n; ++i) {
            auto s = random_syndrome(rng, g.n_checks, 12);
            all.insert(all.end(), s.begin(), s.end());
        }
        return all;
    }

    // Reference corrections from the processor batch decoder on the twin graph, for comparison
    // with GPU output.
    static std::vector<uint8_t> on_processor(const DecodingGraph& g, const std::vector<uint8_t>& syn, uint64_t n) {
        auto r = uf_batch_decode(g, syn, n);
        EXPECT_TRUE(r) << r.error();
        return *r;
    }

};

// Exercises the two-stream threshold. 127 shots use one launch and 128 or more split. The fake
// logs the default stream as 0 and numbers created streams 1, 2, 3 onward across cases. 300 shots
// split into 150 and 150, each needing 2 blocks. The final single shot returns to the default
// stream.
TEST_F(Engine, BatchesAroundTheStreamSplitEqualTheProcessor) {
    auto e = open(planar_checks(5));
    ASSERT_TRUE(e) << e.error();
    const DecodingGraph& g = (*e)->twin;
    struct Case {
        uint64_t batch;
        std::vector<std::string> launches;
    };
    const Case cases[] = {
        {127, {"cuLaunchKernel name=uf_decode_batch_cuda grid=1 block=128 stream=0 batch=127"}},
        {128,
         {"cuLaunchKernel name=uf_decode_batch_cuda grid=1 block=128 stream=1 batch=64",
          "cuLaunchKernel name=uf_decode_batch_cuda grid=1 block=128 stream=2 batch=64"}},
        {129,
         {"cuLaunchKernel name=uf_decode_batch_cuda grid=1 block=128 stream=3 batch=64",
          "cuLaunchKernel name=uf_decode_batch_cuda grid=1 block=128 stream=4 batch=65"}},
        {300,
         {"cuLaunchKernel name=uf_decode_batch_cuda grid=2 block=128 stream=5 batch=150",
          "cuLaunchKernel name=uf_decode_batch_cuda grid=2 block=128 stream=6 batch=150"}},
        {1, {"cuLaunchKernel name=uf_decode_batch_cuda grid=1 block=128 stream=0 batch=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.batch);
        // Only launches logged by this case are compared, counted from the log size before the
        // decode.
        const size_t before = log_lines("cuLaunchKernel").size();
        const auto syn = shots(g, c.batch, c.batch);
        auto got = decode_batch_on_gpu(**e, syn, c.batch);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, on_processor(g, syn, c.batch));
        auto launches = log_lines("cuLaunchKernel");
        EXPECT_EQ(std::vector<std::string>(launches.begin() + static_cast<ptrdiff_t>(before), launches.end()),
                  c.launches);
        // Every stream created for a split is destroyed by the time decode returns.
        EXPECT_EQ(fake_cuda_counts().streams, 0u);
    }
}

// Pins the exact call sequence for 129 shots. Stream 1 copies and decodes shots 0 to 63 and stream
// 2 shots 64 to 128, each copying only its own bytes. Both are synchronized, then destroyed.
TEST_F(Engine, TheTwoStreamsCopyTheirOwnHalves) {
    auto e = open(planar_checks(3));
    ASSERT_TRUE(e) << e.error();
    const DecodingGraph& g = (*e)->twin;
    const auto syn = shots(g, 129, 1);
    const size_t before = fake_cuda_log().size();
    ASSERT_TRUE(decode_batch_on_gpu(**e, syn, 129));
    const auto log = fake_cuda_log();
    std::vector<std::string> tail(log.begin() + static_cast<ptrdiff_t>(before), log.end());
    // Drops allocation and memory-info lines, which come from this first decode growing the
    // workspace.
    tail.erase(std::remove_if(tail.begin(), tail.end(),
                              [](const std::string& l) { return l.rfind("cuMemAlloc", 0) == 0 || l.rfind("cuMemGetInfo", 0) == 0; }),
               tail.end());
    const uint64_t nc = g.n_checks, nq = g.n_qubits;
    const std::vector<std::string> want = {
        "cuCtxSetCurrent",
        "cuStreamCreate",
        "cuStreamCreate",
        "cuMemcpyHtoDAsync_v2 bytes=" + std::to_string(64 * nc) + " stream=1",
        "cuLaunchKernel name=uf_decode_batch_cuda grid=1 block=128 stream=1 batch=64",
        "cuMemcpyDtoHAsync_v2 bytes=" + std::to_string(64 * nq) + " stream=1",
        "cuMemcpyHtoDAsync_v2 bytes=" + std::to_string(65 * nc) + " stream=2",
        "cuLaunchKernel name=uf_decode_batch_cuda grid=1 block=128 stream=2 batch=65",
        "cuMemcpyDtoHAsync_v2 bytes=" + std::to_string(65 * nq) + " stream=2",
        "cuStreamSynchronize stream=1",
        "cuStreamSynchronize stream=2",
        "cuStreamDestroy stream=1",
        "cuStreamDestroy stream=2",
    };
    EXPECT_EQ(tail, want);
}

// For both engine kinds, a new workspace is allocated only when a batch exceeds capacity.
// Unweighted growth makes four allocations and weighted growth adds the float scratch for five. A
// weighted engine's edge-length upload makes the base four instead of three.
TEST_F(Engine, WorkspaceGrowsToTheLargestBatchAndIsReused) {
    for (bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted" : "unweighted");
        fake_cuda_reset();
        std::mt19937_64 rng(5);
        const CheckLists checks = planar_checks(4);
        std::optional<std::vector<double>> w;
        // The weight count has to equal the graph's qubit count, or the build fails as in the
        // bad-weights case of the argument test.
        if (weighted) w = random_weights(rng, 4 * 4 + 3 * 3);
        auto e = open(checks, w);
        ASSERT_TRUE(e) << e.error();
        const DecodingGraph& g = (*e)->twin;
        const size_t per_growth = weighted ? 5 : 4;
        const size_t base = log_lines("cuMemAlloc_v2").size();  // the graph's arrays
        EXPECT_EQ(base, weighted ? 4u : 3u);

        auto decode = [&](uint64_t n) {
            const auto syn = shots(g, n, n);
            auto got = decode_batch_on_gpu(**e, syn, n);
            ASSERT_TRUE(got) << got.error();
            // Unweighted output must equal the processor bit for bit.
            if (!weighted) {
                EXPECT_EQ(*got, on_processor(g, syn, n)) << "batch " << n;
                return;
            }
            // Weighted growth is the kernel's own; every correction still explains its syndrome.
            for (uint64_t i = 0; i < n; ++i) {
                std::vector<uint8_t> row(got->begin() + static_cast<ptrdiff_t>(i * g.n_qubits),
                                         got->begin() + static_cast<ptrdiff_t>((i + 1) * g.n_qubits));
                std::vector<uint8_t> want(syn.begin() + static_cast<ptrdiff_t>(i * g.n_checks),
                                          syn.begin() + static_cast<ptrdiff_t>((i + 1) * g.n_checks));
                EXPECT_EQ(velmor::testing::syndrome_of(checks, row), want) << "batch " << n << " shot " << i;
            }
        };
        // The first decode grows from nothing to exactly 40 shots, so one full set of workspace
        // buffers is logged.
        decode(40);
        EXPECT_EQ(log_lines("cuMemAlloc_v2").size(), base + per_growth);
        EXPECT_EQ((*e)->workspace.capacity, 40u);
        EXPECT_EQ((*e)->workspace.scratch_f32.has_value(), weighted);
        decode(10);  // smaller: nothing allocated
        decode(40);
        EXPECT_EQ(log_lines("cuMemAlloc_v2").size(), base + per_growth);
        decode(41);  // larger: a whole new workspace, the old one freed
        EXPECT_EQ(log_lines("cuMemAlloc_v2").size(), base + 2 * per_growth);
        // Live allocations are the base plus one workspace, so growing to 41 freed the 40-shot
        // buffers.
        EXPECT_EQ(fake_cuda_counts().device_allocations, base + per_growth);
        auto sizes = uf_workspace_sizes(41, g.n_checks, g.n_qubits, g.n_nodes, g.edges.size(), weighted);
        ASSERT_TRUE(sizes);
        // The newest allocation is the last buffer requested, sized for 41 shots: scratch_f32 when
        // weighted, scratch_u8 otherwise.
        EXPECT_EQ(log_lines("cuMemAlloc_v2").back(),
                  "cuMemAlloc_v2 bytes=" + std::to_string(weighted ? sizes->scratch_f32 : sizes->scratch_u8));
        release_uf_workspace_locked(**e);
        // After the release only the graph's arrays remain live.
        EXPECT_EQ(fake_cuda_counts().device_allocations, base);
        decode(3);  // grows again after a release
        EXPECT_EQ((*e)->workspace.capacity, 3u);
    }
}

// A growth that needs more than the free memory fails before allocating. Free memory is set one
// byte short of the new total on top of the 16-shot workspace, so the reported available bytes are
// the need minus 1.
TEST_F(Engine, InsufficientFreeMemoryFailsAndKeepsTheOldWorkspace) {
    auto e = open(planar_checks(5));
    ASSERT_TRUE(e) << e.error();
    const DecodingGraph& g = (*e)->twin;
    const auto small = shots(g, 16, 2);
    ASSERT_TRUE(decode_batch_on_gpu(**e, small, 16));
    const uint64_t held = fake_cuda_counts().allocated_bytes;
    auto need = uf_workspace_sizes(1000, g.n_checks, g.n_qubits, g.n_nodes, g.edges.size(), false);
    ASSERT_TRUE(need);
    fake_cuda_set_memory(held + need->total - 1);  // the old workspace still counts against free memory
    const auto big = shots(g, 1000, 3);
    auto r = decode_batch_on_gpu(**e, big, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Insufficient VRAM for CUDA workspace: needed " + std::to_string(need->total) +
                             " bytes, available " + std::to_string(need->total - 1) + " bytes");
    // Capacity stays at 16, and the small batch still decodes correctly afterwards.
    EXPECT_EQ((*e)->workspace.capacity, 16u);
    auto again = decode_batch_on_gpu(**e, small, 16);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, on_processor(g, small, 16));
}

// A failed cuMemAlloc for one workspace buffer is replaced by managed memory, and the corrections
// are unchanged. The managed call is logged with flags=1.
TEST_F(Engine, ManagedMemoryStandsInForAFailedDeviceAllocation) {
    auto e = open(planar_checks(4));
    ASSERT_TRUE(e) << e.error();
    const DecodingGraph& g = (*e)->twin;
    fake_cuda_fail("cuMemAlloc_v2", 3, kOutOfMemory);  // scratch_u32
    const auto syn = shots(g, 20, 4);
    auto got = decode_batch_on_gpu(**e, syn, 20);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, on_processor(g, syn, 20));
    EXPECT_EQ(fake_cuda_counts().managed_allocations, 1u);
    EXPECT_EQ(log_lines("cuMemAllocManaged").size(), 1u);
    EXPECT_EQ(log_lines("cuMemAllocManaged")[0].find("flags=1") != std::string::npos, true);
}

// Both allocators fail for scratch_u8 of the 50-shot workspace. The text carries the cuMemAlloc
// code, the buffers already obtained for it are freed so the allocated bytes are unchanged, and
// the 8-shot workspace stays usable.
TEST_F(Engine, AFailedGrowthFreesWhatItGotAndKeepsTheOldWorkspace) {
    auto e = open(planar_checks(4));
    ASSERT_TRUE(e) << e.error();
    const DecodingGraph& g = (*e)->twin;
    const auto small = shots(g, 8, 6);
    ASSERT_TRUE(decode_batch_on_gpu(**e, small, 8));
    const FakeCudaCounts before = fake_cuda_counts();
    fake_cuda_fail("cuMemAlloc_v2", 4, kLaunchFailed);  // scratch_u8 of the new workspace
    fake_cuda_fail("cuMemAllocManaged", 1, kOutOfMemory);
    const auto big = shots(g, 50, 7);
    auto r = decode_batch_on_gpu(**e, big, 50);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cuMemAlloc(scratch_u8) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)");
    EXPECT_EQ(fake_cuda_counts().allocated_bytes, before.allocated_bytes);
    EXPECT_EQ((*e)->workspace.capacity, 8u);
    auto again = decode_batch_on_gpu(**e, small, 8);
    ASSERT_TRUE(again) << again.error();
}

// Covers each driver step on both paths: batch 8 takes the single launch and batch 200 the split.
// nth 2 hits the second stream's call and nth 1 the first. After each failure the same batch
// decodes and matches the processor, so a failure leaves the engine usable.
TEST_F(Engine, EveryBatchStepFailureIsReportedWithItsLabel) {
    struct Case {
        const char* entry;
        uint64_t nth;
        uint64_t batch;
        const char* want;
    };
    const Case cases[] = {
        {"cuCtxSetCurrent", 1, 8, "cuCtxSetCurrent failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuMemcpyHtoD_v2", 1, 8, "cuMemcpyHtoD(syndromes) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuLaunchKernel", 1, 8, "cuLaunchKernel failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuCtxSynchronize", 1, 8, "cuCtxSynchronize failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuMemcpyDtoH_v2", 1, 8,
         "cuMemcpyDtoH(corrections) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuMemcpyHtoDAsync_v2", 2, 200,
         "cuMemcpyHtoDAsync(stream1) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuLaunchKernel", 1, 200,
         "cuLaunchKernel(stream0) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuMemcpyDtoHAsync_v2", 2, 200,
         "cuMemcpyDtoHAsync(stream1) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuStreamSynchronize", 1, 200,
         "cuStreamSynchronize(stream0) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuStreamDestroy", 2, 200,
         "cuStreamDestroy(stream1) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
    };
    auto e = open(planar_checks(3));
    ASSERT_TRUE(e) << e.error();
    const DecodingGraph& g = (*e)->twin;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " in a batch of " + std::to_string(c.batch));
        const auto syn = shots(g, c.batch, 9);
        fake_cuda_fail(c.entry, c.nth, kLaunchFailed);
        auto r = decode_batch_on_gpu(**e, syn, c.batch);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        // The stream whose destruction failed is still counted by the fake; the others are gone.
        EXPECT_LE(fake_cuda_counts().streams, std::string(c.entry) == "cuStreamDestroy" ? 1u : 0u);
        auto ok = decode_batch_on_gpu(**e, syn, c.batch);
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(*ok, on_processor(g, syn, c.batch));
    }
    (*e).reset();  // the context takes the stream that failed to go
}

// The second stream creation fails, so the first stream is destroyed and all 130 shots run as one
// launch on the default stream with 2 blocks. The corrections equal the split run's.
TEST_F(Engine, WithoutStreamsALargeBatchRunsOnOneStreamWithTheSameResult) {
    std::mt19937_64 rng(11);
    const CheckLists checks = planar_checks(5);
    auto e = open(checks, random_weights(rng, 5 * 5 + 4 * 4));
    ASSERT_TRUE(e) << e.error();
    const DecodingGraph& g = (*e)->twin;
    const auto syn = shots(g, 130, 12);
    auto split = decode_batch_on_gpu(**e, syn, 130);
    ASSERT_TRUE(split) << split.error();
    fake_cuda_fail("cuStreamCreate", 2, kOutOfMemory);
    auto whole = decode_batch_on_gpu(**e, syn, 130);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*split, *whole);
    EXPECT_EQ(log_lines("cuLaunchKernel").back(),
              "cuLaunchKernel name=uf_decode_batch_cuda grid=2 block=128 stream=0 batch=130");
    EXPECT_EQ(fake_cuda_counts().streams, 0u);
}

// Construction: each failing step gives its text and leaves nothing behind.
TEST_F(Engine, ConstructionFailuresLeaveNothingAllocated) {
    struct Case {
        const char* entry;
        uint64_t nth;
        bool weighted;
        const char* want;
    };
    // nth counts calls of that entry during the build. The third cuMemAlloc_v2 is edge_q, the
    // second copy is edge_b, and the fourth of each in a weighted build is edge_len.
    const Case cases[] = {
        {"cuInit", 1, false, "cuInit failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuDeviceGetCount", 1, false, "cuDeviceGetCount failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuDeviceGet", 1, false, "cuDeviceGet failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuCtxCreate_v2", 1, false, "cuCtxCreate failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuCtxSetCurrent", 1, false, "cuCtxSetCurrent failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuDeviceGetName", 1, false, "cuDeviceGetName failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuDeviceComputeCapability", 1, false,
         "cuDeviceComputeCapability failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuModuleLoadDataEx", 1, false, "cuModuleLoadDataEx failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuModuleGetFunction", 1, false, "cuModuleGetFunction failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuMemAlloc_v2", 1, false, "cuMemAlloc(edge_a) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuMemAlloc_v2", 3, false, "cuMemAlloc(edge_q) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuMemcpyHtoD_v2", 2, false, "cuMemcpyHtoD(edge_b) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuMemAlloc_v2", 4, true, "cuMemAlloc(edge_len) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuMemcpyHtoD_v2", 4, true, "cuMemcpyHtoD(edge_len) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " #" + std::to_string(c.nth));
        fake_cuda_reset();
        fake_cuda_fail(c.entry, c.nth, kOutOfMemory);
        std::optional<std::vector<double>> w;
        // Thirteen weights, one per qubit of planar_checks(3), as the weight-length error in the
        // argument test shows.
        if (c.weighted) w = std::vector<double>(13, 1.0);
        auto e = open(planar_checks(3), w);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), c.want);
        const FakeCudaCounts n = fake_cuda_counts();
        // No device or managed allocation, context or module survives any of these failures.
        EXPECT_EQ(n.device_allocations + n.managed_allocations + n.contexts + n.modules, 0u);
    }
}

// The device count decides the first two texts: no devices fails, and ordinal 2 of 2 is out of
// range. Ordinal 1 opens device 1 and reads back the name and the compute capability set on the
// fake, 7.5.
TEST_F(Engine, DeviceCountAndOrdinal) {
    fake_cuda_set_devices(0, 8, 6);
    auto none = open(planar_checks(3));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No CUDA device found");

    fake_cuda_set_devices(2, 7, 5);
    auto beyond = open(planar_checks(3), std::nullopt, 2);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "CUDA device_id 2 out of range (found 2 devices)");

    auto second = open(planar_checks(3), std::nullopt, 1);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)->device_name, "Velmor Fake GPU 1");
    EXPECT_EQ((*second)->cc_major, 7);
    EXPECT_EQ((*second)->cc_minor, 5);
    EXPECT_EQ(log_lines("cuCtxCreate_v2"), std::vector<std::string>{"cuCtxCreate_v2 device=1"});
}

// Compiler failures keep their own texts: a missing library, a failing compile with its log after
// a newline, and PTX lacking the kernel entry, which fails at cuModuleGetFunction.
TEST_F(Engine, CompilerFailuresReachTheCaller) {
    auto no_compiler = open_cuda_uf_engine(
        planar_checks(3), std::nullopt, std::nullopt, 0, [] { return Result<DriverRef>(fake_driver_api()); },
        [] { return Result<NvrtcApi>(fail("NVRTC library not found: libnvrtc.so: cannot open shared object file")); });
    ASSERT_FALSE(no_compiler);
    EXPECT_EQ(no_compiler.error(), "NVRTC library not found: libnvrtc.so: cannot open shared object file");

    fake_cuda_set_devices(1, 90, 1);  // an architecture nothing has compiled for yet
    fake_nvrtc_set({.compile = 5, .log_text = "bad option"});
    auto bad = open(planar_checks(3));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "nvrtcCompileProgram failed: NVRTC_ERROR_INVALID_OPTION\nbad option");

    fake_nvrtc_set({.ptx_text = ".version 8.0\n.target sm_52\n.visible .entry other_kernel(\n)\n"});
    auto missing = open(planar_checks(3));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cuModuleGetFunction failed: CUDA_ERROR_NOT_FOUND (named symbol not found)");
}

// A host allocation failing while the engine is built propagates, and the
// context created for it goes with it.
TEST_F(Engine, AnExceptionWhileBuildingLeavesNothingAllocated) {
    EXPECT_THROW(open_cuda_uf_engine(
                     planar_checks(3), std::nullopt, std::nullopt, 0, [] { return Result<DriverRef>(fake_driver_api()); },
                     []() -> Result<NvrtcApi> { throw std::bad_alloc(); }),
                 std::bad_alloc);
    // Exactly one context was created before the loader threw.
    EXPECT_EQ(log_lines("cuCtxCreate_v2").size(), 1u);
}

// Argument errors are reported without calling the driver loader at all. The loader here sets
// loaded, which would reveal a call.
TEST_F(Engine, ArgumentChecksRunBeforeTheDriver) {
    struct Case {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        const char* want;
    };
    const Case cases[] = {
        {{}, std::nullopt, "check_to_qubits must be non-empty"},
        {{{0, 1}, {}}, 5, "CUDA stabilizer checks must be non-empty"},
        {{{0, 1}}, 0, "n_qubits must be positive"},
        {{{0, 7}}, 7, "qubit index 7 is outside n_qubits=7"},
        {{{0, 7}}, uint64_t{1} << 32, "CUDA qubit count exceeds u32 kernel limit"},
    };
    for (const Case& c : cases) {
        bool loaded = false;
        auto r = open_cuda_uf_engine(
            c.checks, c.n_qubits, std::nullopt, 0,
            [&] {
                loaded = true;
                return Result<DriverRef>(fail("CUDA driver library not found: x"));
            },
            [] { return Result<NvrtcApi>(fake_nvrtc_api()); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        EXPECT_FALSE(loaded);
    }
    // Graph-build failures come after the driver steps, with the context destroyed.
    auto hyper = open({{0, 1}, {0, 2}, {0, 3}});
    ASSERT_FALSE(hyper);
    EXPECT_NE(hyper.error().find("Qubit 0 participates in 3 checks (hyperedge)"), std::string::npos);
    auto bad_weights = open(planar_checks(3), std::vector<double>{1.0});
    ASSERT_FALSE(bad_weights);
    EXPECT_EQ(bad_weights.error(), "qubit_weights length 1 != n_qubits 13");
}

// Only decimal digits with at most one leading plus are accepted. Absent, empty, negative, padded
// and overflowing text all give 0: 2^64 - 1 parses, 2^64 does not.
TEST(DeviceOrdinal, ParsesDigitsWithAnOptionalPlus) {
    const std::pair<const char*, uint64_t> cases[] = {
        {nullptr, 0}, {"", 0},   {"1", 1},  {"+1", 1},   {"-1", 0},   {"a", 0},
        {" 1", 0},    {"1 ", 0}, {"+", 0},  {"007", 7},  {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},        {"++1", 0},
    };
    for (auto [text, want] : cases) EXPECT_EQ(parse_device_ordinal(text), want) << (text ? text : "(absent)");
}

// Checks the sizes against their formulas for one small case, then triggers one overflow per text.
// 2^40 x 2^40 wraps the syndromes. 2^59 shots x 17 words passes the 2^62 cap. 2^40 x 2^23 = 2^63
// bytes for both syndromes and corrections makes their sum 2^64.
TEST(WorkspaceSizes, OverflowTextsPerBuffer) {
    auto ok = uf_workspace_sizes(10, 4, 9, 5, 12, true);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->syndromes, 40u);
    EXPECT_EQ(ok->corrections, 90u);
    EXPECT_EQ(ok->scratch_u32, 10u * (6 * 5 + 4 * 12 + 1) * 4);
    EXPECT_EQ(ok->scratch_u8, 10u * (5 * 5 + 12));
    EXPECT_EQ(ok->scratch_f32, 10u * 12 * 4);
    EXPECT_EQ(ok->total, ok->syndromes + ok->corrections + ok->scratch_u32 + ok->scratch_u8 + ok->scratch_f32);
    // Even with no edges, a weighted workspace keeps one float per shot.
    EXPECT_EQ(uf_workspace_sizes(10, 4, 9, 5, 0, true)->scratch_f32, 40u) << "at least one float per shot";
    EXPECT_EQ(uf_workspace_sizes(10, 4, 9, 5, 12, false)->scratch_f32, 0u);

    const uint64_t big = uint64_t{1} << 40;
    const std::pair<Result<UfWorkspaceSizes>, const char*> failures[] = {
        {uf_workspace_sizes(big, big, 1, 2, 1, false), "CUDA syndrome workspace size overflow"},
        {uf_workspace_sizes(big, 1, big, 2, 1, false), "CUDA correction workspace size overflow"},
        {uf_workspace_sizes(uint64_t{1} << 59, 1, 1, 2, 1, false), "CUDA u32 scratch size overflow"},
        {uf_workspace_sizes(uint64_t{1} << 40, uint64_t{1} << 23, uint64_t{1} << 23, 1, 0, false),
         "Total CUDA workspace bytes overflow"},
    };
    for (const auto& [r, want] : failures) {
        ASSERT_FALSE(r) << want;
        EXPECT_EQ(r.error(), want);
    }
}

}  // namespace
}  // namespace velmor::gpu
