// Test-only: a GoogleTest fixture over the fake driver and the scripted
// compiler, which checks that every test leaves the device as it found it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/testing/fake_driver.h"
#include "gpu/testing/fake_nvrtc.h"

namespace velmor::gpu::testing {

class FakeGpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cuda_reset();
        fake_nvrtc_set({});
    }
    void TearDown() override {
        const FakeCudaCounts c = fake_cuda_counts();
        EXPECT_EQ(c.device_allocations + c.managed_allocations, 0u) << "device memory left allocated";
        EXPECT_EQ(c.contexts, 0u);
        EXPECT_EQ(c.modules, 0u);
        EXPECT_EQ(c.streams, 0u);
    }
    // The fake's call log lines that start with `prefix`.
    static std::vector<std::string> log_lines(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& l : fake_cuda_log())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

}  // namespace velmor::gpu::testing
