// Cooperative stopping of long work.  Whoever runs the work installs a
// StopScope on its thread; the work calls stop_point() at natural boundaries
// (a BP sweep, an elimination row, a growth round, a sample, an epoch) and
// unwinds with StopRequested once the scope says so.  Without a scope a stop
// point is one thread-local load, so unstopped work runs as before.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace velmor {

// Thrown by stop_point().  Deliberately not a std::exception: handlers that
// turn std::exception into messages let it through to the scope's owner,
// which alone knows why the work stopped.
struct StopRequested {};

// Set by whoever gave up on the work, from any thread.
class StopFlag {
public:
    void request() noexcept { flag_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return flag_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> flag_{false};
};

// Work on the installing thread stops once the flag is set, the deadline has
// passed or the poll answers true (the poll runs on that thread, at each stop
// point).  Scopes nest: an inner scope also answers to the ones around it.
// Pool threads that help with the work have no scope and never stop midway.
class StopScope {
public:
    using Clock = std::chrono::steady_clock;

    explicit StopScope(std::shared_ptr<const StopFlag> flag) : flag_(std::move(flag)) { install(); }
    explicit StopScope(Clock::time_point deadline) : deadline_(deadline), has_deadline_(true) { install(); }
    explicit StopScope(std::function<bool()> poll) : poll_(std::move(poll)) { install(); }
    ~StopScope() { current() = outer_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

    bool should_stop() const {
        if (flag_ && flag_->requested()) return true;
        if (has_deadline_ && Clock::now() >= deadline_) return true;
        if (poll_ && poll_()) return true;
        return outer_ && outer_->should_stop();
    }

    // The innermost scope of the calling thread, or none.
    static const StopScope*& current() noexcept {
        thread_local const StopScope* scope = nullptr;
        return scope;
    }

private:
    void install() {
        outer_ = current();
        current() = this;
    }

    std::shared_ptr<const StopFlag> flag_;
    Clock::time_point deadline_{};
    bool has_deadline_ = false;
    std::function<bool()> poll_;
    const StopScope* outer_ = nullptr;
};

// True when the calling thread's work has been asked to stop.
inline bool stop_requested() {
    const StopScope* s = StopScope::current();
    return s && s->should_stop();
}

// A natural boundary of long work: unwinds with StopRequested when asked to
// stop.  Never call it from a noexcept function or with a half-made update
// that an unwind would leave behind.
inline void stop_point() {
    if (stop_requested()) throw StopRequested{};
}

}  // namespace velmor
