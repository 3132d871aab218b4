/*
 * Tests PoisonMutex by both routes: with_poison_lock, which refuses without running its function
 * once poisoned, and PoisonGuard, which poisons only when destroyed during unwinding.
 */
#include "common/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmor {
namespace {

TEST(PoisonLock, AnExceptionLeavingTheHolderRefusesLaterHolders) {
    PoisonMutex m;
    Result<int> first = with_poison_lock(m, "cache lock poisoned", [] { return Result<int>(7); });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 7);
    // The throw poisons m but still reaches the caller; the mark stays for every later holder.
    EXPECT_THROW(with_poison_lock(m, "cache lock poisoned", []() -> Result<int> { throw std::runtime_error("x"); }),
                 std::runtime_error);
    bool ran = false;
    Result<int> later = with_poison_lock(m, "cache lock poisoned", [&] {
        ran = true;
        return Result<int>(1);
    });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "cache lock poisoned");
    EXPECT_FALSE(ran);
}

TEST(PoisonLock, GuardMarksOnlyWhenLeftByUnwinding) {
    PoisonMutex m;
    { PoisonGuard g(m); }
    {
        PoisonGuard g(m);
        EXPECT_FALSE(g.poisoned());
    }
    try {
        // Thrown while g lives, so its destructor counts one more uncaught exception than at
        // construction and marks m.
        PoisonGuard g(m);
        throw 1;
    } catch (int) {
    }
    PoisonGuard g(m);
    EXPECT_TRUE(g.poisoned());
}

}  // namespace
}  // namespace velmor
