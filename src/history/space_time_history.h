// The round history of the space-time decoders: the newest rounds of
// syndrome bytes, oldest first, in a ring that grows with the rounds pushed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmor {

// At most `capacity` rounds of n_checks bytes each, oldest first; pushing
// onto a full history drops the oldest.  Storage follows the rounds pushed,
// not the capacity.
class RoundHistory {
public:
    RoundHistory() = default;
    RoundHistory(uint64_t row_bytes, uint64_t capacity) : row_(row_bytes), capacity_(capacity) {}
    uint64_t size() const { return count_; }
    uint64_t capacity() const { return capacity_; }
    std::span<const uint8_t> round(uint64_t i) const;  // oldest first
    void push(std::span<const uint8_t> bytes);         // bytes.size() == row bytes
    void clear() { head_ = count_ = 0; }

private:
    std::vector<uint8_t> data_;
    uint64_t row_ = 0;
    uint64_t capacity_ = 0;
    uint64_t slots_ = 0;
    uint64_t head_ = 0;
    uint64_t count_ = 0;
};

}  // namespace velmor
