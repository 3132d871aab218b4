#include "common/named_pool.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/parallel.h"

namespace velmor {
namespace {

TEST(NamedPool, RunsEveryIterationOnNamedWorkers) {
    auto pool = NamedPool::create(3, "pool-worker-with-long-name-");
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(pool->size(), 3u);
    EXPECT_EQ(pool->worker_names()[2], "pool-worker-with-long-name-2");

    std::vector<uint64_t> out(2000, 0);
    std::mutex m;
    std::set<std::string> full_names, os_names;
    pool->parallel_for(out.size(), [&](size_t i) {
        out[i] = uint64_t{i} * i;
        if (!current_thread_pool_name().empty()) {
            char buf[64] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            std::lock_guard<std::mutex> lk(m);
            full_names.insert(current_thread_pool_name());
            os_names.insert(buf);
        }
    });
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], uint64_t{i} * i);
    for (const auto& name : full_names) {
        EXPECT_EQ(name.rfind("pool-worker-with-long-name-", 0), 0u) << name;
        // The OS keeps 15 bytes; the process keeps the whole name.
        EXPECT_TRUE(os_names.count(name.substr(0, 15))) << name;
    }
    EXPECT_TRUE(current_thread_pool_name().empty());
}

TEST(NamedPool, ManySubmittersAtOnceAndNestedLoops) {
    auto pool = NamedPool::create(4, "p-");
    ASSERT_NE(pool, nullptr);
    std::atomic<uint64_t> grand{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 6; ++t) {
        submitters.emplace_back([&, t] {
            for (int rep = 0; rep < 100; ++rep) {
                std::atomic<uint64_t> sum{0};
                pool->parallel_for(37, [&](size_t i) {
                    // A loop submitted from inside a loop (possibly on a worker).
                    if (i % 12 == 0) pool->parallel_for(3, [&](size_t j) { sum += j; });
                    sum += i;
                });
                ASSERT_EQ(sum.load(), 37u * 36 / 2 + 4 * 3) << t;
                grand += sum;
            }
        });
    }
    for (auto& th : submitters) th.join();
    EXPECT_EQ(grand.load(), 6u * 100 * (37 * 36 / 2 + 12));
}

TEST(NamedPool, SubmittersFromTheProcessPoolMakeProgress) {
    auto pool = NamedPool::create(2, "p-");
    std::atomic<uint64_t> sum{0};
    parallel_chunks(64, 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) pool->parallel_for(5, [&](size_t j) { sum += j + 1; });
    });
    EXPECT_EQ(sum.load(), 64u * 15);
}

TEST(NamedPool, FirstExceptionReachesTheSubmitterAfterTheLoop) {
    auto pool = NamedPool::create(2, "p-");
    std::atomic<int> ran{0};
    EXPECT_THROW(pool->parallel_for(50,
                                    [&](size_t i) {
                                        ++ran;
                                        if (i == 7) throw std::runtime_error("boom");
                                    }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);
    std::atomic<int> again{0};
    pool->parallel_for(10, [&](size_t) { ++again; });
    EXPECT_EQ(again.load(), 10);
}

TEST(NamedPool, StartsAndStopsCleanly) {
    for (int i = 0; i < 20; ++i) {
        auto pool = NamedPool::create(static_cast<size_t>(i % 5), "p-");
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->size(), std::max<size_t>(1, i % 5));
        if (i % 2) pool->parallel_for(8, [](size_t) {});
    }
}

// Every arrival waits until a second thread has arrived too, so a loop whose
// iterations all pass arrive() ran on at least two threads at once.  The wait
// is bounded only so that a loop on one thread fails instead of hanging.
class Rendezvous {
public:
    bool arrive() {
        std::unique_lock<std::mutex> lk(m_);
        seen_.insert(pthread_self());
        cv_.notify_all();
        if (!alone_) alone_ = !cv_.wait_for(lk, std::chrono::seconds(30), [&] { return seen_.size() >= 2; });
        return !alone_;
    }

private:
    bool alone_ = false;  // one wait ran out: the rest of the loop need not wait again
    std::mutex m_;
    std::condition_variable cv_;
    std::set<pthread_t> seen_;
};

// Both pools, each on at least two threads at once, with every iteration's
// result in place: 0 when all of that holds.
int run_both_pools(NamedPool& pool) {
    int failures = 0;
    for (int round = 0; round < 2; ++round) {
        Rendezvous on_pool, on_chunks;
        std::vector<uint64_t> a(64, 0), b(64, 0);
        std::atomic<bool> apart{true};
        pool.parallel_for(a.size(), [&](size_t i) {
            if (!on_pool.arrive()) apart = false;
            a[i] = i * i;
        });
        parallel_chunks(b.size(), 4, [&](size_t begin, size_t end) {
            if (!on_chunks.arrive()) apart = false;
            for (size_t i = begin; i < end; ++i) b[i] = i * i;
        });
        failures += !apart;
        for (size_t i = 0; i < a.size(); ++i) failures += (a[i] != i * i) + (b[i] != i * i);
    }
    return failures;
}

// Runs body in a forked child and returns its wait status; the child's exit
// code is body's result.  A child that hangs is ended by the alarm.
int in_forked_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(120);
        _exit(std::min(body(), 100));
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

class PoolsAfterFork : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer cannot start threads in a child of a multi-threaded process.
        GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
#elif defined(__SANITIZE_ADDRESS__)
        // This AddressSanitizer's allocator does not take its locks across fork(),
        // so a child can hang in malloc whatever the pools do (seen with idle pools too).
        GTEST_SKIP() << "the sanitizer's allocator is not fork-safe";
#endif
        if (pool_concurrency() < 2) GTEST_SKIP() << "one thread cannot show two";
        pool_ = NamedPool::create(3, "forked-");
        ASSERT_NE(pool_, nullptr);
        ASSERT_EQ(run_both_pools(*pool_), 0);  // both pools have started their threads
    }
    std::shared_ptr<NamedPool> pool_;
};

TEST_F(PoolsAfterFork, ChildAndGrandchildRunOnPoolsOfTheSameSize) {
    const size_t concurrency = pool_concurrency();
    int status = in_forked_child([&] {
        if (pool_concurrency() != concurrency) return 1;
        if (run_both_pools(*pool_) != 0) return 2;
        int grandchild = in_forked_child([&] { return pool_concurrency() == concurrency ? run_both_pools(*pool_) : 1; });
        return grandchild == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run_both_pools(*pool_), 0);  // the parent's pools are untouched
}

TEST_F(PoolsAfterFork, ForkedWhileOtherThreadsAreMidLoop) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> loops{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t)
        busy.emplace_back([&] {
            while (!stop) {
                std::vector<uint64_t> v(200, 1);
                pool_->parallel_for(v.size(), [&](size_t i) { v[i] += i; });
                parallel_chunks(v.size(), 1, [&](size_t begin, size_t end) {
                    for (size_t i = begin; i < end; ++i) v[i] *= 2;
                });
                loops += std::accumulate(v.begin(), v.end(), uint64_t{0}) == 200 * 199 + 400;
            }
        });
    while (loops < 10) std::this_thread::yield();
    for (int fork_no = 0; fork_no < 5; ++fork_no)
        EXPECT_EQ(in_forked_child([&] { return run_both_pools(*pool_); }), 0) << fork_no;
    stop = true;
    for (auto& t : busy) t.join();
}

// A forced unwind (thread exit or cancellation) meeting a loop: the loop still
// finishes, nothing runs on the unwound thread's data afterwards, and the
// process goes on.
TEST(NamedPool, ThreadExitInsideAnIterationEndsOnlyThatThread) {
    auto pool = NamedPool::create(2, "p-");
    ASSERT_NE(pool, nullptr);
    std::atomic<bool> exited{false};
    std::atomic<int> ran{0};
    std::thread submitter([&] {
        const pthread_t self = pthread_self();
        std::vector<int> local(100, 0);  // dies with the submitter's frame
        pool->parallel_for(local.size(), [&](size_t i) {
            if (pthread_equal(pthread_self(), self)) {
                exited = true;
                pthread_exit(nullptr);
            }
            // Workers hold their first iterations until the submitter has left.
            while (!exited) std::this_thread::yield();
            local[i] = 1;
            ++ran;
        });
        ADD_FAILURE() << "the loop returned to an exited thread";
    });
    submitter.join();
    EXPECT_TRUE(exited);
    std::atomic<int> again{0};
    pool->parallel_for(10, [&](size_t) { ++again; });
    EXPECT_EQ(again.load(), 10);
}

TEST(NamedPool, CancellationWaitsUntilTheLoopIsDone) {
    auto pool = NamedPool::create(2, "p-");
    ASSERT_NE(pool, nullptr);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> entered{0}, ran{0};
    std::atomic<bool> returned{false};
    pthread_t submitter;
    auto body = [&] {
        pool->parallel_for(6, [&](size_t) {
            ++entered;
            std::unique_lock<std::mutex> lk(m);  // a cancellation point while the loop runs
            cv.wait(lk, [&] { return release; });
            ++ran;
        });
        returned = true;
        // The request is still pending; the thread just ends without acting on it.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    };
    ASSERT_EQ(pthread_create(&submitter, nullptr,
                             [](void* f) -> void* {
                                 (*static_cast<decltype(body)*>(f))();
                                 return nullptr;
                             },
                             &body),
              0);
    while (entered < 1) std::this_thread::yield();
    pthread_cancel(submitter);
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    pthread_join(submitter, nullptr);
    EXPECT_TRUE(returned);
    EXPECT_EQ(ran.load(), 6);
}

}  // namespace
}  // namespace velmor
