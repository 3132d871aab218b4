#include "common/parallel.h"

#include <atomic>
#include <memory>

#include <tbb/global_control.h>

#include "common/named_pool.h"

namespace velmor {
namespace {

size_t tbb_concurrency() {
    return tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
}

std::atomic<bool> pool_started{false};  // this process has run a loop on oneTBB
std::atomic<bool> pool_lost{false};     // it did so in an ancestor: this process may not touch oneTBB
size_t concurrency_at_fork = 1;         // the pool's size when this process was forked

// Created on first use in a child and kept for the process; leaked on purpose,
// since its workers may still run loops while statics are destroyed at exit.
std::atomic<std::shared_ptr<NamedPool>*> fork_pool{nullptr};

void before_fork() {
    // oneTBB's state is consistent in this process: ask it now, never in the child.
    if (pool_started.load() && !pool_lost.load()) concurrency_at_fork = tbb_concurrency();
}

void after_fork_in_child() {
    if (pool_started.load()) pool_lost.store(true);
}

[[maybe_unused]] const int fork_handlers = pthread_atfork(before_fork, nullptr, after_fork_in_child);

NamedPool* get_fork_pool() {
    std::shared_ptr<NamedPool>* p = fork_pool.load(std::memory_order_acquire);
    if (p) return p->get();
    if (concurrency_at_fork < 2) return nullptr;
    // The calling thread takes part in every loop, so one worker fewer.
    auto fresh = std::make_unique<std::shared_ptr<NamedPool>>(NamedPool::create(concurrency_at_fork - 1, "velmor-pool-"));
    if (!*fresh) return nullptr;  // no threads to be had: the loop runs here alone
    if (fork_pool.compare_exchange_strong(p, fresh.get(), std::memory_order_acq_rel)) return fresh.release()->get();
    return p->get();  // another thread installed its pool first; ours stops here
}

}  // namespace

size_t pool_concurrency() { return pool_lost.load() ? concurrency_at_fork : tbb_concurrency(); }

namespace detail {

bool pool_lost_to_fork() noexcept { return pool_lost.load(std::memory_order_relaxed); }

void note_pool_started() noexcept {
    if (!pool_started.load(std::memory_order_relaxed)) pool_started.store(true);
}

void run_on_fork_pool(size_t n, const std::function<void(size_t)>& fn) {
    if (NamedPool* p = get_fork_pool()) {
        p->parallel_for(n, fn);
        return;
    }
    for (size_t i = 0; i < n; ++i) fn(i);
}

}  // namespace detail
}  // namespace velmor
