#include "gpu/cuda_runtime.h"

#include <gtest/gtest.h>

namespace velmor::gpu {
namespace {

TEST(CudaRuntime, Placeholder) { EXPECT_TRUE(true); }

}  // namespace
}  // namespace velmor::gpu
