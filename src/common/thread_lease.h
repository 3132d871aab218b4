// Exclusive use of a per-thread workspace, the one shape every decoder with a
// thread-local work record borrows it through.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace velmor {

// Borrows the calling thread's `T` (created empty on the thread's first
// borrow, kept until the thread ends) for the lease's lifetime.  While the
// thread's `T` is lent (a re-entrant call on the same thread, e.g. a pool
// task run by a waiting thread), or once the thread's thread-locals are being
// destroyed (a thread-local destroyed later may still decode), a temporary `T`
// serves instead: two borrowers never share one.  `Tag` gives one type
// several independent per-thread values.
template <class T, class Tag = T>
class ThreadLease {
public:
    ThreadLease() : unwinding_(std::uncaught_exceptions()) {
        if (Slot* s = slot(); s && !s->lent) {
            s->lent = true;
            lent_ = &s->lent;
            value_ = &s->value;
            return;
        }
        temp_ = std::make_unique<T>();
        value_ = temp_.get();
    }

    // The thread's own `T`, or nothing while it is already lent: for callers
    // that report re-entry instead of working on a temporary.  During thread
    // teardown a temporary still serves.
    static std::optional<ThreadLease> if_free() {
        if (Slot* s = slot(); s && s->lent) return std::nullopt;
        return std::optional<ThreadLease>(std::in_place);
    }

    ThreadLease(ThreadLease&& other) noexcept
        : value_(other.value_),
          temp_(std::move(other.temp_)),
          lent_(std::exchange(other.lent_, nullptr)),
          unwinding_(other.unwinding_) {}
    ThreadLease& operator=(ThreadLease&&) = delete;
    ~ThreadLease() {
        if (!lent_) return;
        // Work that unwinds (a stop, a failed allocation) may leave the
        // workspace half-updated: the thread's next borrow starts afresh.
        if (std::uncaught_exceptions() > unwinding_) *value_ = T{};
        *lent_ = false;
    }

    T& get() const { return *value_; }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // False when a temporary serves.
    bool is_thread_workspace() const { return lent_ != nullptr; }

private:
    struct Slot {
        T value{};
        bool lent = false;
        ~Slot() { gone() = true; }
    };
    // Trivially destructible, so it stays readable while the thread's other
    // thread-locals are destroyed, in whatever order.
    static bool& gone() {
        thread_local bool g = false;
        return g;
    }
    static Slot* slot() {
        if (gone()) return nullptr;
        thread_local Slot s;
        return &s;
    }

    T* value_ = nullptr;
    std::unique_ptr<T> temp_;
    bool* lent_ = nullptr;
    int unwinding_ = 0;
};

}  // namespace velmor
