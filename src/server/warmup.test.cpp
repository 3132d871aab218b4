/*
 * Runs the warm-up directly and checks the rows it leaves and how a marked table is treated.
 */
#include "server/warmup.h"

#include <gtest/gtest.h>

#include <future>

namespace velmor::server {
namespace {

TEST(WarmUp, FillsFourRowsInOrderAndLaterRunsReplaceThem) {
    WarmupTable table;
    EXPECT_FALSE(table.snapshot().prewarmed);
    // A row stored beforehand must be gone afterwards; four rows prove each run replaces rather
    // than appends.
    ASSERT_TRUE(table.store({{"OLD", 5.0}}));
    for (int run = 0; run < 2; ++run) {
        std::promise<void> signal;
        std::future<void> done = signal.get_future();
        warm_up_backends(table, std::move(signal));
        // The warm-up runs on this thread, so the promise is already fulfilled and get returns at
        // once.
        done.get();
        WarmupTable::Snapshot s = table.snapshot();
        EXPECT_TRUE(s.prewarmed);
        ASSERT_EQ(s.latencies.size(), 4u);
        const char* names[] = {"FAST_UNION_FIND", "EXACT_BLOSSOM", "SPARSE_BLOSSOM", "BPOSD"};
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(s.latencies[k].first, names[k]);
            EXPECT_GE(s.latencies[k].second, 0.0);
        }
    }
}

TEST(WarmUp, AMarkedTableIsLeftAsItWasAndTheSignalStillComes) {
    WarmupTable table;
    table.poison_for_test();
    std::promise<void> signal;
    std::future<void> done = signal.get_future();
    warm_up_backends(table, std::move(signal));
    done.get();
    WarmupTable::Snapshot s = table.snapshot();
    EXPECT_TRUE(s.poisoned);
    // The mark also hides the prewarmed flag, so the failed store left it false.
    EXPECT_FALSE(table.prewarmed());
}

}  // namespace
}  // namespace velmor::server
