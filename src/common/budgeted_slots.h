// Values computed on first use, one per index, published so that concurrent
// readers need no lock, within a fixed memory budget: the shape of every
// per-graph search cache.  A value beyond the budget is not kept; the caller
// then computes what it needs without the cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace velmor {

template <class T>
class BudgetedSlots {
public:
    BudgetedSlots(size_t count, size_t budget) : count_(count), budget_(budget) {
        slots_ = std::make_unique<std::atomic<const T*>[]>(count);
        for (size_t i = 0; i < count; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
    }
    ~BudgetedSlots() {
        for (size_t i = 0; i < count_; ++i) delete slots_[i].load(std::memory_order_relaxed);
    }
    BudgetedSlots(const BudgetedSlots&) = delete;
    BudgetedSlots& operator=(const BudgetedSlots&) = delete;

    size_t size() const { return count_; }

    // The value at i when it is already published.
    const T* peek(size_t i) const { return i < count_ ? slots_[i].load(std::memory_order_acquire) : nullptr; }

    // The value at i, made now by make() (a std::unique_ptr<T>) when missing.
    // nullptr when i is out of range, `bytes` do not fit in what is left of
    // the budget, or make() runs out of memory.  Two threads may both make
    // the value; the first to publish wins and the other copy is dropped, so
    // make() must give equal values.  Other exceptions of make() pass through.
    template <class Make>
    const T* get_or_make(size_t i, size_t bytes, Make&& make) const {
        if (const T* v = peek(i)) return v;
        if (i >= count_) return nullptr;
        // Reserved before making, so that concurrent fills never overshoot.
        if (used_.fetch_add(bytes, std::memory_order_relaxed) + bytes > budget_) {
            used_.fetch_sub(bytes, std::memory_order_relaxed);
            return nullptr;
        }
        std::unique_ptr<T> fresh;
        try {
            fresh = make();
        } catch (const std::bad_alloc&) {
            used_.fetch_sub(bytes, std::memory_order_relaxed);
            return nullptr;
        } catch (...) {
            used_.fetch_sub(bytes, std::memory_order_relaxed);
            throw;
        }
        const T* expected = nullptr;
        if (slots_[i].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                              std::memory_order_acquire))
            return fresh.release();
        used_.fetch_sub(bytes, std::memory_order_relaxed);
        return expected;
    }

    // Bytes reserved by published values.
    size_t bytes() const { return used_.load(std::memory_order_relaxed); }
    size_t budget() const { return budget_; }

private:
    size_t count_;
    size_t budget_;
    std::unique_ptr<std::atomic<const T*>[]> slots_;
    mutable std::atomic<size_t> used_{0};
};

}  // namespace velmor
