#include "common/budgeted_slots.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// What is kept stays within the budget; a refused or failed value leaves its
// reservation behind neither, nor anything published.
TEST(BudgetedSlots, KeepsWithinTheBudget) {
    BudgetedSlots<int> slots(4, 25);
    auto make = [](int v) { return [v] { return std::make_unique<int>(v); }; };
    EXPECT_EQ(*slots.get_or_make(0, 10, make(7)), 7);
    EXPECT_EQ(*slots.get_or_make(0, 10, make(8)), 7);  // already there: nothing made, nothing reserved
    EXPECT_EQ(slots.bytes(), 10u);
    EXPECT_EQ(slots.get_or_make(1, 16, make(1)), nullptr);  // 26 > 25
    EXPECT_EQ(slots.get_or_make(1, 10, [] () -> std::unique_ptr<int> { throw std::bad_alloc(); }), nullptr);
    EXPECT_THROW(slots.get_or_make(1, 10, [] () -> std::unique_ptr<int> { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(slots.bytes(), 10u);
    EXPECT_EQ(slots.peek(1), nullptr);
    EXPECT_EQ(*slots.get_or_make(1, 15, make(2)), 2);
    EXPECT_EQ(slots.bytes(), 25u);
    EXPECT_EQ(slots.get_or_make(4, 0, make(3)), nullptr);  // out of range
    EXPECT_EQ(slots.peek(4), nullptr);
}

// Racing first uses all see the one value published, and only its bytes stay reserved.
TEST(BudgetedSlots, RacingFillsPublishOneValue) {
    for (int round = 0; round < 20; ++round) {
        BudgetedSlots<std::vector<int>> slots(1, 1000);
        std::vector<const std::vector<int>*> seen(8);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < seen.size(); ++t)
            threads.emplace_back([&, t] {
                seen[t] = slots.get_or_make(0, 100, [] { return std::make_unique<std::vector<int>>(64, 5); });
            });
        for (auto& th : threads) th.join();
        for (const auto* v : seen) EXPECT_EQ(v, seen[0]);
        EXPECT_EQ(slots.bytes(), 100u);
    }
}

}  // namespace
}  // namespace velmor
