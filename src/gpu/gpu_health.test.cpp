// Dispatch and health as a pure function of the two ways to decode.
#include "gpu/gpu_health.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace velmor::gpu {
namespace {

// Scripted GPU outcomes; every call is recorded as 'G' (GPU), 'P' (processor) or 'R' (release).
struct Script {
    std::deque<std::string> gpu_failures;  // "" = success
    std::string calls;

    BatchPaths paths() {
        return {[this]() -> Result<std::vector<uint8_t>> {
                    calls += 'G';
                    // When the script runs out, every further GPU call succeeds.
                    std::string f = gpu_failures.empty() ? "" : gpu_failures.front();
                    if (!gpu_failures.empty()) gpu_failures.pop_front();
                    if (!f.empty()) return fail(f);
                    return std::vector<uint8_t>{1};
                },
                [this] { calls += 'R'; },
                [this]() -> Result<std::vector<uint8_t>> {
                    calls += 'P';
                    return std::vector<uint8_t>{0};
                }};
    }
};

struct Snapshot {
    uint64_t consecutive, total, recoveries, probe;
    bool degraded;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
Snapshot snap(const GpuHealth& h) {
    return {h.consecutive_failures, h.total_failures, h.gpu_recoveries, h.probe_counter, h.is_degraded};
}
std::ostream& operator<<(std::ostream& o, const Snapshot& s) {
    return o << "{consecutive " << s.consecutive << ", total " << s.total << ", recoveries " << s.recoveries
             << ", probe " << s.probe << ", degraded " << s.degraded << "}";
}

// For example, 8 × 25000 reaches 200000, 100 × 1999 = 199900 stays below, qubits 0 counts as 1,
// and UINT64_MAX overflows the product and is taken as large.
TEST(UfSizeRule, Thresholds) {
    const struct {
        uint64_t batch, edges, qubits;
        bool want;
    } cases[] = {
        {7, 100000, 100000, false}, {8, 500, 1, true},      {8, 499, 25000, true},
        {8, 499, 24999, false},     {8, 0, 0, false},       {100, 10, 1999, false},
        {100, 10, 2000, true},      {8, 499, UINT64_MAX, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uf_batch_worth_gpu(c.batch, c.edges, c.qubits), c.want)
            << c.batch << " shots, " << c.edges << " edges, " << c.qubits << " qubits";
}

TEST(Dispatch, SmallBatchesStayOnTheProcessorWithoutCounting) {
    GpuHealth h;
    Script s;
    // worth_gpu false while healthy goes straight to the processor and touches no counter.
    auto r = dispatch_batch(h, false, s.paths());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<uint8_t>{0});
    EXPECT_EQ(s.calls, "P");
    EXPECT_EQ(snap(h), (Snapshot{0, 0, 0, 0, false}));
}

TEST(Dispatch, ThreeFailuresDegradeThenEveryTenthCallProbes) {
    GpuHealth h;
    Script s;
    // Trace: the first call fails (streak 1, total 1), 'e' fails (streak 2, total 2), and ""
    // succeeds and clears the streak; the next three 'e' failures give streak 3, total 5 and
    // degraded.
    s.gpu_failures = {"x failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)", "e", "", "e", "e", "e"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(dispatch_batch(h, true, s.paths()));
    EXPECT_EQ(s.calls, "GPGPG");  // a success in between clears the streak
    EXPECT_EQ(snap(h), (Snapshot{0, 2, 0, 0, false}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(dispatch_batch(h, true, s.paths()));
    EXPECT_EQ(snap(h), (Snapshot{3, 5, 0, 0, true}));
    s.calls.clear();
    // Degraded: nine processor calls, whatever the size, then the probe (which fails here).
    s.gpu_failures = {"probe failed: CUDA_ERROR_LAUNCH_FAILED (unspecified launch failure)"};
    // Alternating worth_gpu shows that size is ignored while degraded; the tenth degraded call
    // probes and fails, which adds only to the total (6), while probe_counter reaches 10.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(dispatch_batch(h, i % 2 == 0, s.paths()));
    EXPECT_EQ(s.calls, "PPPPPPPPPGP");
    EXPECT_EQ(snap(h), (Snapshot{3, 6, 0, 10, true}));
    // The next probe, at the twentieth degraded call, succeeds even for a small batch.
    s.calls.clear();
    // probe_counter continues from 11 to 19 here, so the call after these is the twentieth and
    // probes.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(dispatch_batch(h, false, s.paths()));
    auto r = dispatch_batch(h, false, s.paths());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<uint8_t>{1});
    EXPECT_EQ(s.calls, "PPPPPPPPPG");
    // The successful probe zeroes streak and probe_counter, counts a recovery and keeps total at
    // 6.
    EXPECT_EQ(snap(h), (Snapshot{0, 6, 1, 0, false}));
}

// Each case starts from fresh health, so one failure shows how its text alone is treated.
TEST(Dispatch, FailureTextsDecideTheCounting) {
    const struct {
        const char* text;
        const char* calls;
        Snapshot after;
    } cases[] = {
        {"cuLaunchKernel failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)", "GRP", {1, 1, 0, 0, false}},
        {"Insufficient VRAM: out of memory", "GRP", {1, 1, 0, 0, false}},
        {"cuCtxSetCurrent failed: CUDA_ERROR_DEVICE_UNAVAILABLE (busy or unavailable)", "GP", {3, 1, 0, 0, true}},
        {"device unavailable", "GP", {3, 1, 0, 0, true}},
        {"Insufficient VRAM for CUDA workspace: needed 10 bytes, available 9 bytes", "GP", {1, 1, 0, 0, false}},
    };
    for (const auto& c : cases) {
        GpuHealth h;
        Script s;
        s.gpu_failures = {c.text};
        auto r = dispatch_batch(h, true, s.paths());
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::vector<uint8_t>{0}) << c.text;
        EXPECT_EQ(s.calls, c.calls) << c.text;
        EXPECT_EQ(snap(h), c.after) << c.text;
    }
    // Out of memory on the third failure in a row still degrades.
    GpuHealth h;
    Script s;
    // The release path still increments the streak, so the third failure reaches 3 and degrades.
    s.gpu_failures = {"a", "b", "CUDA_ERROR_OUT_OF_MEMORY"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(dispatch_batch(h, true, s.paths()));
    EXPECT_EQ(snap(h), (Snapshot{3, 3, 0, 0, true}));
}

TEST(Dispatch, IgnoredTextsOnlyCount) {
    GpuHealth h;
    Script s;
    s.gpu_failures = {"cuMemAlloc(bp_beliefs) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)",
                      "CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA kernel launch failed"};
    // With texts ignored, out of memory and device unavailable are counted like any failure: no
    // 'R' and no early degrading.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(dispatch_batch(h, true, s.paths(), FailureTexts::ignored));
    EXPECT_EQ(s.calls, "GPGP");  // no release, no immediate degrading
    EXPECT_EQ(snap(h), (Snapshot{2, 2, 0, 0, false}));
    // The third plain failure reaches the threshold by counting alone.
    ASSERT_TRUE(dispatch_batch(h, true, s.paths(), FailureTexts::ignored));
    EXPECT_EQ(snap(h), (Snapshot{3, 3, 0, 0, true}));
}

TEST(Dispatch, ResetKeepsRecoveries) {
    GpuHealth h;
    h.consecutive_failures = 3;
    h.total_failures = 9;
    h.gpu_recoveries = 2;
    h.probe_counter = 4;
    h.is_degraded = true;
    // Only gpu_recoveries (2) survives the reset.
    h.reset();
    EXPECT_EQ(snap(h), (Snapshot{0, 0, 2, 0, false}));
}

TEST(Dispatch, AProcessorFailureReachesTheCaller) {
    GpuHealth h;
    // The GPU fails first, and the processor's own failure is returned unchanged rather than
    // masked.
    BatchPaths p{[]() -> Result<std::vector<uint8_t>> { return fail("gpu"); }, [] {},
                 []() -> Result<std::vector<uint8_t>> { return fail("rows too short"); }};
    auto r = dispatch_batch(h, true, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "rows too short");
}

}  // namespace
}  // namespace velmor::gpu
