// The interpreter lock: its release around long work, threads parked when a
// finalising interpreter would end them, signal checks in calls that keep it,
// and the latency stopwatch.
#pragma once

#include "python/binding_python.h"

#include <type_traits>

#include "common/stop.h"
#include "common/stopwatch.h"

namespace velmor::py {

// Whether the interpreter has begun finalising.
bool interpreter_finalizing() noexcept;

// Blocks the calling thread for the rest of the process, holding nothing.
// For a thread that a finalising interpreter would otherwise end (see ReleaseGil).
[[noreturn]] void park_thread() noexcept;

// Takes the GIL back for a thread that released it; parks the thread instead
// when the interpreter began finalising after the release.  A thread that
// released the lock during finalisation is the finalising thread itself (no
// other runs Python by then), e.g. a finaliser decoding at teardown: it
// takes the lock back as usual.
void restore_gil(PyThreadState* state, bool released_while_finalizing) noexcept;

// Releases the GIL for the scope; the only way the binding releases it.
// Taking it back is where a finalising interpreter ends a daemon thread, by
// unwinding it (pthread_exit) out of PyEval_RestoreThread.  That unwind could
// not leave this destructor, and letting it run the caller's destructors would
// drop references, array holds and access flags without the lock in an
// interpreter being torn down.  So such a thread is parked (as newer
// interpreters park it themselves) and the process exits around it.
// A thread may still be inside the scope while the process runs its exit
// handlers: keep process-wide state (the latency window) out of it.
class ReleaseGil {
public:
    ReleaseGil() : finalizing_(interpreter_finalizing()), state_(PyEval_SaveThread()) { ++released_depth(); }
    ~ReleaseGil() {
        --released_depth();
        restore_gil(state_, finalizing_);
    }
    // ReleaseGil scopes open on this thread: a signal poll must not run then.
    static int& released_depth() noexcept {
        thread_local int depth = 0;
        return depth;
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;
private:
    bool finalizing_;
    PyThreadState* state_;
};

// Long calls that keep the GIL: the interpreter's signal handlers run at the
// work's stop points, and a handler that raises stops the work.  The body
// then leaves by StopRequested, which guarded() turns into the handler's
// exception; a body that ends normally after the raise (it stopped on its own
// terms) has its result dropped the same way.  Call with the GIL held.
class SignalStopScope {
public:
    SignalStopScope() : scope_([this] { return poll(); }) {}
    SignalStopScope(const SignalStopScope&) = delete;
    SignalStopScope& operator=(const SignalStopScope&) = delete;
    bool raised() const { return raised_; }

private:
    bool poll();
    bool raised_ = false;
    StopScope scope_;
};

template <class F>
auto with_signal_checks(F&& body) -> std::invoke_result_t<F&> {
    SignalStopScope signals;
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        body();
        if (signals.raised()) throw StopRequested{};
    } else {
        auto result = body();
        if (signals.raised()) throw StopRequested{};
        return result;
    }
}

// Monotonic stopwatch in microseconds (common/stopwatch.h).
using velmor::Stopwatch;

}  // namespace velmor::py
