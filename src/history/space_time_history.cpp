/*
 * Keeps up to capacity_ rows of row_ bytes in one flat vector used as a ring. push appends rows
 * while there are fewer than capacity_, then overwrites the oldest at head_ and advances head_;
 * round(i) maps the i-th oldest row to its slot. Storage grows a slot at a time, so memory follows
 * the rows pushed.
 */
#include "history/space_time_history.h"

#include <algorithm>
#include <new>

#include "common/checked.h"

namespace velmor {

std::span<const uint8_t> RoundHistory::round(uint64_t i) const {
    uint64_t s = head_ + i;
    // One subtraction wraps any i below capacity_: with capacity 3, head_ 1 and i 2, s is 3 and
    // becomes slot 0.
    if (s >= capacity_) s -= capacity_;
    return {data_.data() + s * row_, static_cast<size_t>(row_)};
}

void RoundHistory::push(std::span<const uint8_t> bytes) {
    if (capacity_ == 0) return;
    uint8_t* dst;
    if (count_ < capacity_) {
        // head_ stays 0 until the history first fills, so rows fill slots in order.
        if (count_ == slots_) {
            auto need = checked_add<uint64_t>(slots_, 1);
            auto total = need ? checked_mul<uint64_t>(*need, row_) : std::nullopt;
            if (!total || *total > data_.max_size()) throw std::bad_alloc();
            if (*total > data_.capacity()) {
                // Reserve by doubling, capped at capacity_: slots_ 2 with capacity 4 reserves 4
                // rows. A failed reserve is ignored, and the resize below still asks for only one
                // more row.
                const uint64_t want_slots = std::min<uint64_t>(capacity_, std::max<uint64_t>(*need, slots_ * 2));
                auto want = checked_mul<uint64_t>(want_slots, row_);
                if (want && *want <= data_.max_size()) {
                    try {
                        data_.reserve(static_cast<size_t>(*want));
                    } catch (const std::bad_alloc&) {
                    }
                }
            }
            data_.resize(static_cast<size_t>(*total));
            slots_ = *need;
        }
        dst = data_.data() + count_ * row_;
        ++count_;
    } else {
        dst = data_.data() + head_ * row_;
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    }
    std::copy_n(bytes.data(), std::min<uint64_t>(bytes.size(), row_), dst);
}

}  // namespace velmor
