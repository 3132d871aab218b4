#include "server/timed_decode.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>


namespace velmor::server {
namespace {

TEST(DecodeWithDeadline, ResultWithinBudget) {
    auto r = decode_with_deadline(5, [] { return Result<int>(42); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
    auto refused = decode_with_deadline(5, [] { return Result<int>(fail("Syndrome length 4 must match n_checks 3")); });
    EXPECT_EQ(refused.error(), "Syndrome length 4 must match n_checks 3");
}

TEST(DecodeWithDeadline, AThreadThatFailsIsReportedAsTheBudget) {
    auto r = decode_with_deadline(7, []() -> Result<int> { throw std::runtime_error("broken decoder"); });
    EXPECT_EQ(r.error(), "Decode exceeded the tier timeout budget of 7s");
}

TEST(DecodeWithDeadline, OverrunIsCutOffAndTheDecodeGoesOn) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    auto r = decode_with_deadline(1, [released, finished]() -> Result<int> {
        released.wait();
        finished->set_value();
        return 1;
    });
    EXPECT_EQ(r.error(), "Decode exceeded the tier timeout budget of 1s");
    release.set_value();
    done.wait();  // the detached decode ran to its end after the answer
}

TEST(DecodeWithDeadline, DeadlineBeyondTheClockWaitsForTheResult) {
    auto r = decode_with_deadline(UINT64_MAX, [] { return Result<int>(3); });
    EXPECT_EQ(*r, 3);
}

TEST(DecodeBlossomWithDeadline, SameCorrectionAsADirectDecode) {
    CheckLists rep = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
    std::vector<uint8_t> syndrome = {0, 1, 1, 0};
    auto direct = build_blossom_decoder(rep, 5, std::nullopt);
    ASSERT_TRUE(direct);
    auto owned = std::make_unique<BlossomDecoder>(std::move(build_blossom_decoder(rep, 5, std::nullopt).value()));
    auto r = decode_blossom_with_deadline(5, std::move(owned), syndrome);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, blossom_decode(*direct, direct->graph, syndrome));
    EXPECT_EQ(*r, (std::vector<uint8_t>{0, 0, 1, 0, 0}));
}

}  // namespace
}  // namespace velmor::server
