/*
 * Tests that each StopScope form (shared flag, deadline, poll) stops only the installing thread
 * and only while the scope lives, and that nested scopes consult the ones around them and restore
 * current() when destroyed.
 */
#include "common/stop.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmor {
namespace {

TEST(StopScope, EachFormStopsItsThreadAndNothingElse) {
    EXPECT_FALSE(stop_requested());  // no scope: never stops
    EXPECT_NO_THROW(stop_point());

    auto flag = std::make_shared<StopFlag>();
    {
        StopScope scope(flag);
        EXPECT_NO_THROW(stop_point());
        flag->request();
        EXPECT_TRUE(stop_requested());
        EXPECT_THROW(stop_point(), StopRequested);
        bool other_thread_stops = true;
        std::thread([&] { other_thread_stops = stop_requested(); }).join();
        EXPECT_FALSE(other_thread_stops);  // a scope belongs to its thread
    }
    EXPECT_FALSE(stop_requested());  // gone with its scope

    {
        StopScope past(StopScope::Clock::now() - std::chrono::seconds(1));
        EXPECT_THROW(stop_point(), StopRequested);
    }
    {
        StopScope future(StopScope::Clock::now() + std::chrono::hours(1));
        EXPECT_NO_THROW(stop_point());
    }
    int polls = 0;
    {
        // The poll runs once per stop point, so the third call is the first to answer true; the
        // last stop point below runs without a scope, which leaves polls at 3.
        StopScope poll([&] { return ++polls >= 3; });
        EXPECT_NO_THROW(stop_point());
        EXPECT_NO_THROW(stop_point());
        EXPECT_THROW(stop_point(), StopRequested);
    }
    EXPECT_EQ(polls, 3);
    EXPECT_NO_THROW(stop_point());
}

TEST(StopScope, InnerScopesAnswerToOuterOnesAndRestoreThem) {
    auto outer_flag = std::make_shared<StopFlag>();
    auto inner_flag = std::make_shared<StopFlag>();
    StopScope outer(outer_flag);
    {
        StopScope inner(inner_flag);
        EXPECT_EQ(StopScope::current(), &inner);
        EXPECT_FALSE(stop_requested());
        outer_flag->request();
        EXPECT_THROW(stop_point(), StopRequested);  // the outer flag reaches inside
    }
    EXPECT_EQ(StopScope::current(), &outer);
    // The outer flag set inside the inner scope still holds, so outer, restored by inner's
    // destructor, keeps stopping.
    EXPECT_TRUE(stop_requested());
    {
        auto fresh = std::make_shared<StopFlag>();
        StopScope unrelated_inner(fresh);
        // Both flags are now set; should_stop answers from its own flag without asking the outer
        // scope.
        fresh->request();
        EXPECT_TRUE(stop_requested());
    }
}

}  // namespace
}  // namespace velmor
