// A mutex that remembers a holder which failed (left by an exception) while
// holding it.  Later holders see the mark and choose how to go on: recover
// with a warning, fall back to a safe value, or refuse.  The mark stays.
#pragma once

#include <exception>
#include <mutex>

#include "common/result.h"

namespace velmor {

class PoisonMutex {
public:
    std::mutex& raw() { return mu_; }
    // Read or set only while holding raw().
    bool poisoned() const { return poisoned_; }
    void mark_poisoned() { poisoned_ = true; }

private:
    std::mutex mu_;
    bool poisoned_ = false;
};

// Holds the lock; marks it when released by stack unwinding.
class PoisonGuard {
public:
    explicit PoisonGuard(PoisonMutex& m) : m_(m), lock_(m.raw()), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonGuard() {
        if (std::uncaught_exceptions() > exceptions_) m_.mark_poisoned();
    }
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;

    bool poisoned() const { return m_.poisoned(); }
    std::unique_lock<std::mutex>& lock() { return lock_; }

private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

// Runs f holding m and returns its result; once m is poisoned, refuses with
// `refusal` instead.  Any exception leaving f, a forced unwind included,
// poisons m: the state it guards may be half-updated.
template <class F>
auto with_poison_lock(PoisonMutex& m, const char* refusal, F&& f) -> decltype(f()) {
    std::lock_guard lock(m.raw());
    if (m.poisoned()) return fail(refusal);
    try {
        return f();
    } catch (...) {
        m.mark_poisoned();
        throw;
    }
}

}  // namespace velmor
