// A mutex that remembers a holder which failed (left by an exception) while
// holding it.  Later holders see the mark and choose how to go on: recover
// with a warning, fall back to a safe value, or refuse.  The mark stays.
#pragma once

#include <exception>
#include <mutex>

namespace velmor::server {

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

}  // namespace velmor::server
