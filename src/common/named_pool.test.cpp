#include "common/named_pool.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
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

}  // namespace
}  // namespace velmor
