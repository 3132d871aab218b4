// A private pool of named worker threads for parallel loops that any number
// of threads may submit at once.  The submitting thread takes part in its own
// loop and returns when every iteration is done, so a submitter never idles
// and a loop submitted from one of the pool's own workers cannot deadlock.
// Workers never wait on other pools, so a thread of another pool that submits
// here only lends itself; that other pool keeps making progress.  A forked
// child starts its own workers, under the same names, on its first loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor {

class NamedPool {
public:
    // Starts `threads` workers (at least one) named name_prefix + index, index
    // from 0.  Linux keeps at most 15 bytes of a thread's name, so the OS name
    // is cut there; the full name stays readable through
    // current_thread_pool_name().  Returns nullptr when a worker cannot be
    // started (the ones already started are stopped).
    static std::shared_ptr<NamedPool> create(size_t threads, const std::string& name_prefix);

    // Stops and joins the workers.
    ~NamedPool();
    NamedPool(const NamedPool&) = delete;
    NamedPool& operator=(const NamedPool&) = delete;

    size_t size() const { return names_.size(); }
    const std::vector<std::string>& worker_names() const { return names_; }

    // Runs fn(i) for every i in [0, n) on the workers and the calling thread;
    // returns when all calls have returned.  The first exception thrown by fn
    // is rethrown here once the loop is over (the other iterations still run).
    void parallel_for(size_t n, const std::function<void(size_t)>& fn);

    struct Impl;

private:
    NamedPool() = default;
    std::unique_ptr<Impl> impl_;
    std::vector<std::string> names_;
};

// Full name of the calling thread if it is a pool worker, "" otherwise.
const std::string& current_thread_pool_name();

}  // namespace velmor
