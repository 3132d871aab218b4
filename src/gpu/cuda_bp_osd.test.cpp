// The BP-OSD engine and its constructor's steps against the fake driver and
// the scripted compiler.
#include "gpu/cuda_bp_osd.h"

#include <gtest/gtest.h>

#include <new>
#include <random>

#include <unistd.h>

#include "core/test_codes.h"
#include "gpu/testing/fake_gpu_test.h"

namespace velmor::gpu {
namespace {

using namespace gpu::testing;
using velmor::testing::planar_checks;
using velmor::testing::syndrome_of;

// Driver result codes, matching the CUDA_ERROR_OUT_OF_MEMORY and CUDA_ERROR_LAUNCH_FAILED names in
// the expected texts.
constexpr CUresult kOutOfMemory = 2, kLaunchFailed = 719;

class BpOsdEngine : public FakeGpuTest {
protected:
    static Result<std::unique_ptr<CudaBpOsdEngine>> open(CheckLists checks, std::optional<uint64_t> n = std::nullopt,
                                                         uint64_t ordinal = 0) {
        // Every open uses error rate 0.05 and the fake driver and compiler loaders.
        return open_cuda_bposd_engine(
            std::move(checks), n, 0.05, ordinal, [] { return Result<DriverRef>(fake_driver_api()); },
            [] { return Result<NvrtcApi>(fake_nvrtc_api()); });
    }

    // Syndromes of random errors (so each lies in the span of the checks).
    static std::vector<uint8_t> shots(const CheckLists& checks, uint64_t n_qubits, uint64_t count, uint64_t seed) {
        std::mt19937_64 rng(seed);
        std::vector<uint8_t> all;
        for (uint64_t i = 0; i < count; ++i) {
            std::vector<uint8_t> e(n_qubits, 0);
            // Two flips per shot. When both land on the same qubit they cancel and the shot's
            // syndrome is all zero.
            for (int k = 0; k < 2; ++k) e[rng() % n_qubits] ^= 1;
            auto s = syndrome_of(checks, e);
            all.insert(all.end(), s.begin(), s.end());
        }
        return all;
    }

};

// Growth happens at batch 1 (8 buffers) and at 130 (8 more), and batch 20 fits in the existing
// workspace. launches[1] is the second launch, the one with 130 shots.
TEST_F(BpOsdEngine, DecodesOnTheDeviceAndReusesTheWorkspace) {
    const CheckLists checks = planar_checks(4);
    auto e = open(checks);
    ASSERT_TRUE(e) << e.error();
    CudaBpOsdEngine& eng = **e;
    EXPECT_EQ(log_lines("cuMemAlloc_v2").size(), 7u) << "the seven Tanner arrays";
    for (uint64_t batch : {1u, 130u, 20u}) {
        const auto syn = shots(checks, eng.n_qubits, batch, batch);
        auto got = bp_osd_decode_batch_on_gpu(eng, syn, batch);
        ASSERT_TRUE(got) << got.error();
        for (uint64_t i = 0; i < batch; ++i) {
            std::vector<uint8_t> row(got->begin() + static_cast<ptrdiff_t>(i * eng.n_qubits),
                                     got->begin() + static_cast<ptrdiff_t>((i + 1) * eng.n_qubits));
            std::vector<uint8_t> want(syn.begin() + static_cast<ptrdiff_t>(i * eng.n_checks),
                                      syn.begin() + static_cast<ptrdiff_t>((i + 1) * eng.n_checks));
            // A correction only has to reproduce the syndrome, not the drawn error.
            ASSERT_EQ(syndrome_of(checks, row), want) << "batch " << batch << " shot " << i;
        }
    }
    EXPECT_EQ(log_lines("cuMemAlloc_v2").size(), 7u + 8u + 8u) << "grown for 1, then 130; 20 reuses";
    EXPECT_EQ(eng.capacity, 130u);
    const auto launches = log_lines("cuLaunchKernel");
    EXPECT_EQ(launches.back(), "cuLaunchKernel name=bp_osd_decode_batch_cuda grid=1 block=128 stream=0 batch=20 iterations=20");
    EXPECT_EQ(launches[1], "cuLaunchKernel name=bp_osd_decode_batch_cuda grid=2 block=128 stream=0 batch=130 iterations=20");
    auto sizes = bp_osd_workspace_sizes(eng, 130);
    ASSERT_TRUE(sizes);
    const uint64_t nq = eng.n_qubits, nc = eng.n_checks, tc = eng.total_check_degree;
    EXPECT_EQ(*sizes, (std::array<uint64_t, 8>{130 * nc, 130 * nq, 4 * 130 * nq, 4 * 130 * tc, 4 * 130 * tc,
                                               4 * 130 * nq, 130 * nc, 4 * ((nq + 32) / 32) * 130 * nc}));
}

TEST_F(BpOsdEngine, ProcessorPathIsTheTwin) {
    const CheckLists checks = planar_checks(3);
    auto e = open(checks);
    ASSERT_TRUE(e) << e.error();
    const auto syn = shots(checks, (*e)->n_qubits, 9, 3);
    // Equal output shows the processor path is the twin's flat batch decode. The twin is built
    // with the exact method and order 0.
    EXPECT_EQ(bp_osd_decode_batch_on_processor(**e, syn, 9), bposd_decode_batch_flat((*e)->twin, syn, 9));
    EXPECT_EQ((*e)->twin.bp_method, BpMethod::exact);
    EXPECT_EQ((*e)->twin.osd_order, 0u);
}

TEST_F(BpOsdEngine, BatchFailureTexts) {
    const CheckLists checks = planar_checks(3);
    auto e = open(checks);
    ASSERT_TRUE(e) << e.error();
    CudaBpOsdEngine& eng = **e;
    const auto syn = shots(checks, eng.n_qubits, 4, 8);
    struct Case {
        const char* entry;
        uint64_t nth;
        const char* want;
    };
    // A failing cuCtxSetCurrent or cuMemcpyHtoD goes through check_cu_result and carries the
    // driver's error name. Launch, synchronise and copy-back failures give fixed texts.
    const Case cases[] = {
        {"cuCtxSetCurrent", 1, "cuCtxSetCurrent failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuMemcpyHtoD_v2", 1,
         "cuMemcpyHtoD(bp_syndromes) failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"},
        {"cuLaunchKernel", 1, "CUDA kernel launch failed"},
        {"cuCtxSynchronize", 1, "CUDA synchronization failed"},
        {"cuMemcpyDtoH_v2", 1, "CUDA memcpy D2H failed"},
    };
    for (const Case& c : cases) {
        fake_cuda_fail(c.entry, c.nth, kLaunchFailed);
        auto r = bp_osd_decode_batch_on_gpu(eng, syn, 4);
        ASSERT_FALSE(r) << c.entry;
        EXPECT_EQ(r.error(), c.want);
    }
    auto wrong = bp_osd_decode_batch_on_gpu(eng, std::span<const uint8_t>(syn).first(5), 4);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Expected " + std::to_string(4 * eng.n_checks) + " syndrome bytes, got 5");

    // A growth whose device and managed allocations both fail keeps the old workspace.
    const uint64_t before = fake_cuda_counts().allocated_bytes;
    // The third device allocation is bp_beliefs. With its managed retry failing too, the first two
    // new buffers must be released and the capacity left at 4.
    fake_cuda_fail("cuMemAlloc_v2", 3, kOutOfMemory);
    fake_cuda_fail("cuMemAllocManaged", 1, kLaunchFailed);
    const auto more = shots(checks, eng.n_qubits, 40, 9);
    auto r = bp_osd_decode_batch_on_gpu(eng, more, 40);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cuMemAlloc(bp_beliefs) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)");
    EXPECT_EQ(fake_cuda_counts().allocated_bytes, before);
    EXPECT_EQ(eng.capacity, 4u);
    // This time only the second device allocation fails, and one managed allocation takes its
    // place, so the growth succeeds.
    fake_cuda_fail("cuMemAlloc_v2", 2, kOutOfMemory);  // managed memory stands in
    auto ok = bp_osd_decode_batch_on_gpu(eng, more, 40);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(fake_cuda_counts().managed_allocations, 1u);
}

TEST_F(BpOsdEngine, ConstructionTextsLeaveNothingAllocated) {
    struct Case {
        const char* entry;
        uint64_t nth;
        const char* want;
    };
    // The allocation and upload numbers follow the upload order: allocation 1 is c2q, allocation 7
    // is q2c_pos and copy 5 is h_col.
    const Case cases[] = {
        {"cuInit", 1, "cuInit failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuDeviceGet", 1, "CUDA device unavailable"},
        {"cuCtxCreate_v2", 1, "CUDA context creation failed"},
        {"cuDeviceComputeCapability", 1, "cuDeviceComputeCapability failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuModuleLoadDataEx", 1, "CUDA module load failed"},
        {"cuModuleGetFunction", 1, "CUDA function lookup failed"},
        {"cuMemAlloc_v2", 1, "cuMemAlloc(c2q) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuMemAlloc_v2", 7, "cuMemAlloc(q2c_pos) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
        {"cuMemcpyHtoD_v2", 5, "cuMemcpyHtoD(h_col) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " #" + std::to_string(c.nth));
        fake_cuda_reset();
        fake_cuda_fail(c.entry, c.nth, kOutOfMemory);
        auto e = open(planar_checks(3));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), c.want);
        const FakeCudaCounts n = fake_cuda_counts();
        // Every construction failure must leave no device or managed allocation, context or module
        // behind.
        EXPECT_EQ(n.device_allocations + n.managed_allocations + n.contexts + n.modules, 0u);
    }
    fake_cuda_reset();
    auto beyond = open(planar_checks(3), std::nullopt, 1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "CUDA device unavailable");
    // The twin's validation runs after the driver steps, before anything is derived.
    auto outside = open({{0, 5}, {1, 2}}, 5);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "qubit index 5 >= n_qubits 5 (largest allowed index is 4)");
    EXPECT_EQ(log_lines("cuMemAlloc_v2").size(), 0u);
    auto empty = open({{0, 1}, {}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "All checks must be non-empty");
    // Kernel limits come before the driver.
    const size_t calls = fake_cuda_log().size();
    // Index 2^32 - 1 makes the qubit count 2^32, which is refused before any driver call, so the
    // log length is unchanged.
    auto huge = open({{0, 4294967295u}});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "CUDA qubit count exceeds u32 kernel limit");
    EXPECT_EQ(fake_cuda_log().size(), calls);
    // So does a code within the kernel's limits that the host could not hold
    // (the processor twin alone of 2^32 - 1 qubits is about 170 GB).
    const CheckLists large = {{0, 4294967294u}};
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (cuda_bposd_host_bytes(large, std::nullopt) / static_cast<uint64_t>(page) > static_cast<uint64_t>(pages)) {
        EXPECT_THROW(open(large), std::bad_alloc);
        EXPECT_EQ(fake_cuda_log().size(), calls);
    }
}

// A host allocation failing after the context exists (here in the
// compiler's loader; also a twin too large for the host) propagates, and the
// context goes with it.
TEST_F(BpOsdEngine, AnExceptionWhileBuildingLeavesNothingAllocated) {
    EXPECT_THROW(open_cuda_bposd_engine(
                     planar_checks(3), std::nullopt, 0.05, 0, [] { return Result<DriverRef>(fake_driver_api()); },
                     []() -> Result<NvrtcApi> { throw std::bad_alloc(); }),
                 std::bad_alloc);
    // The compiler loader throws after the context is created, and the guard's destructor destroys
    // that context as the exception passes.
    EXPECT_EQ(log_lines("cuCtxCreate_v2").size(), 1u);
}

TEST_F(BpOsdEngine, WorkspaceSizesOverflowIntoTheBatchText) {
    auto e = open(planar_checks(3));
    ASSERT_TRUE(e) << e.error();
    // 2^62 shots times a 4-byte scale overflows 64 bits.
    auto r = bp_osd_workspace_sizes(**e, uint64_t{1} << 62);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CUDA batch size exceeds u32 kernel limit");
}

}  // namespace
}  // namespace velmor::gpu
