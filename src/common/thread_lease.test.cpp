#include "common/thread_lease.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmor {
namespace {

struct Counter {
    int uses = 0;
};
struct OtherTag {};

TEST(ThreadLease, KeepsTheThreadsValueAndLendsItOnce) {
    {
        ThreadLease<Counter> outer;
        ASSERT_TRUE(outer.is_thread_workspace());
        outer->uses = 7;
        ThreadLease<Counter> inner;  // re-entry: a fresh temporary, not the lent one
        EXPECT_FALSE(inner.is_thread_workspace());
        EXPECT_EQ(inner->uses, 0);
        EXPECT_NE(&*inner, &*outer);
        EXPECT_FALSE(ThreadLease<Counter>::if_free());
        ThreadLease<Counter, OtherTag> tagged;  // a separate per-thread value
        EXPECT_TRUE(tagged.is_thread_workspace());
    }
    ThreadLease<Counter> again;  // returned: the same value, kept between leases
    EXPECT_TRUE(again.is_thread_workspace());
    EXPECT_EQ(again->uses, 7);

    int other_thread_uses = -1;
    std::thread([&] { other_thread_uses = ThreadLease<Counter>()->uses; }).join();
    EXPECT_EQ(other_thread_uses, 0);
}

TEST(ThreadLease, IfFreeLendsTheThreadsValueAndMovesTheLoan) {
    auto first = ThreadLease<Counter, OtherTag>::if_free();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_thread_workspace());
    EXPECT_FALSE((ThreadLease<Counter, OtherTag>::if_free()));
    {
        ThreadLease<Counter, OtherTag> moved(std::move(*first));
        first.reset();  // the moved-from lease gives nothing back
        EXPECT_FALSE((ThreadLease<Counter, OtherTag>::if_free()));
    }
    EXPECT_TRUE((ThreadLease<Counter, OtherTag>::if_free()));
}

// A thread-local destroyed after the thread's value (constructed before it)
// borrows from its destructor: a temporary serves instead of a destroyed one.
TEST(ThreadLease, ALeaseLeftByAnUnwindLeavesTheThreadAFreshValue) {
    {
        ThreadLease<Counter> kept;
        kept->uses = 3;
    }
    EXPECT_EQ(ThreadLease<Counter>()->uses, 3);  // a normal return keeps it
    try {
        ThreadLease<Counter> lease;
        lease->uses = 5;  // half-made work
        throw 1;
    } catch (int) {
    }
    {
        ThreadLease<Counter> next;
        EXPECT_TRUE(next.is_thread_workspace());
        EXPECT_EQ(next->uses, 0);
    }
    // Taken and returned inside an unwind (by a destructor): a normal return
    // for that lease, which keeps its value.
    struct UsesALease {
        ~UsesALease() {
            ThreadLease<Counter> lease;
            lease->uses = 9;
        }
    };
    try {
        UsesALease during;
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(ThreadLease<Counter>()->uses, 9);
}

TEST(ThreadLease, ServesATemporaryDuringThreadTeardown) {
    struct LateUse {
        std::vector<int>* out = nullptr;
        ~LateUse() {
            if (!out) return;
            ThreadLease<std::vector<int>> lease;
            out->push_back(lease.is_thread_workspace() ? 1 : 0);
            out->push_back(static_cast<int>(lease->size()));
            auto only_own = ThreadLease<std::vector<int>>::if_free();
            out->push_back(only_own && !only_own->is_thread_workspace() ? 1 : 0);
        }
    };
    std::vector<int> seen;
    std::thread([&] {
        thread_local LateUse hook;
        hook.out = &seen;
        ThreadLease<std::vector<int>> lease;
        lease->assign(5, 1);
    }).join();
    EXPECT_EQ(seen, (std::vector<int>{0, 0, 1}));
}

}  // namespace
}  // namespace velmor
