// The process-wide work-stealing pool (oneTBB's default arena, created on
// first use) and the loops the decoders run on it.
#pragma once

#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

namespace velmor {

// Number of worker threads the pool would use right now.
size_t pool_concurrency();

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
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n_chunks, 1),
        [&](const tbb::blocked_range<size_t>& r) {
            for (size_t c = r.begin(); c != r.end(); ++c) {
                size_t begin = c * base + std::min(c, extra);
                size_t end = begin + base + (c < extra ? 1 : 0);
                fn(begin, end);
            }
        },
        tbb::simple_partitioner());
}

}  // namespace velmor
