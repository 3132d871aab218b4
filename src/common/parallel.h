// The process-wide work-stealing pool (oneTBB's default arena, created on
// first use) and the loops the decoders run on it.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <functional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace velmor {

// Number of worker threads the pool would use right now.
size_t pool_concurrency();

// Holds off thread cancellation for a scope.  A cancellation point inside a
// pool's wait would unwind the submitter while other threads still run its
// iterations, and oneTBB's own catch-alls cannot pass such an unwind on.
class CancelBlock {
public:
    CancelBlock() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~CancelBlock() { pthread_setcancelstate(old_, nullptr); }
    CancelBlock(const CancelBlock&) = delete;
    CancelBlock& operator=(const CancelBlock&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

namespace detail {
// oneTBB's workers do not survive fork() and it cannot start new ones in the
// child, so a process forked after the pool started runs the loops on a pool
// of its own with as many threads.
bool pool_lost_to_fork() noexcept;
void note_pool_started() noexcept;
void run_on_fork_pool(size_t n, const std::function<void(size_t)>& fn);
}  // namespace detail

// Split [0, n) into contiguous chunks of at least `min_per_task` items (the
// last chunk absorbs the remainder, so every chunk honours the minimum) and
// run fn(begin, end) for each chunk on the pool.  TBB's grain size is only a
// hint, so chunks are made explicitly.
template <class F>
void parallel_chunks(size_t n, size_t min_per_task, F&& fn) {
    if (n == 0) return;
    min_per_task = std::max<size_t>(1, min_per_task);
    size_t n_chunks = std::max<size_t>(1, n / min_per_task);
    if (n_chunks == 1) {
        fn(size_t{0}, n);
        return;
    }
    size_t base = n / n_chunks;
    size_t extra = n % n_chunks;  // the first `extra` chunks take one more item
    auto chunk = [&](size_t c) {
        size_t begin = c * base + std::min(c, extra);
        size_t end = begin + base + (c < extra ? 1 : 0);
        fn(begin, end);
    };
    CancelBlock no_cancel;
    if (detail::pool_lost_to_fork()) {
        detail::run_on_fork_pool(n_chunks, chunk);
        return;
    }
    detail::note_pool_started();
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n_chunks, 1),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t c = r.begin(); c != r.end(); ++c) chunk(c);
        },
        tbb::simple_partitioner());
}

}  // namespace velmor
