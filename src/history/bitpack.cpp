#include "history/bitpack.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/checked.h"

namespace velmor {

void pack_syndrome_bits(uint64_t* words, uint64_t word_count, const uint8_t* bytes, uint64_t byte_count) {
    // A plain fill: the compiler turns it into the widest stores the target has.
    if (word_count) std::memset(words, 0, static_cast<size_t>(word_count) * sizeof(uint64_t));
    uint64_t i = 0;
    // Whole words first, eight bytes at a time, without a branch per byte.
    for (; i + 64 <= byte_count; i += 64) {
        uint64_t w = 0;
        for (unsigned b = 0; b < 64; ++b) w |= static_cast<uint64_t>(bytes[i + b] & 1u) << b;
        words[i / 64] = w;
    }
    if (i < byte_count) {
        uint64_t w = 0;
        for (unsigned b = 0; i + b < byte_count; ++b) w |= static_cast<uint64_t>(bytes[i + b] & 1u) << b;
        words[i / 64] = w;
    }
}

void unpack_syndrome_bits(const uint64_t* words, uint64_t n, uint8_t* out) {
    for (uint64_t j = 0; j < n; ++j) out[j] = static_cast<uint8_t>((words[j / 64] >> (j % 64)) & 1u);
}

void or_words(uint64_t* words, const uint64_t* other, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) words[i] |= other[i];
}

PackedRows::PackedRows(uint64_t n_bits, uint64_t capacity)
    : n_bits_(n_bits), words_(packed_word_count(n_bits)), capacity_(capacity) {}

uint64_t PackedRows::write_slot() const {
    if (capacity_ == 0) return 0;
    return count_ < capacity_ ? count_ : head_;
}

uint64_t* PackedRows::grow_slot() {
    // Only reached while the ring is filling for the first time since its
    // storage was made, so the new slot is always slot `slots_`.
    auto need = checked_add<uint64_t>(slots_, 1);
    auto words = need ? checked_mul<uint64_t>(*need, words_) : std::nullopt;
    if (!words || *words > data_.max_size()) throw std::bad_alloc();
    if (*words > data_.capacity()) {
        // Double, but never past what the ring can ever hold.
        uint64_t want_slots = std::min<uint64_t>(capacity_, std::max<uint64_t>(*need, slots_ * 2));
        auto want = checked_mul<uint64_t>(want_slots, words_);
        if (want && *want <= data_.max_size()) {
            try {
                data_.reserve(static_cast<size_t>(*want));
            } catch (const std::bad_alloc&) {
                // Fall through to the exact size below.
            }
        }
    }
    data_.resize(static_cast<size_t>(*words), 0);
    slots_ = *need;
    return data_.data() + (slots_ - 1) * words_;
}

void PackedRows::push_packed(const uint64_t* words) {
    if (capacity_ == 0) return;
    uint64_t* dst;
    if (count_ < capacity_) {
        uint64_t s = count_;  // head_ is 0 until the ring first fills
        dst = s < slots_ ? data_.data() + s * words_ : grow_slot();
        ++count_;
    } else {
        dst = data_.data() + head_ * words_;
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    }
    if (words_) std::memcpy(dst, words, static_cast<size_t>(words_) * sizeof(uint64_t));
}

void PackedRows::push(std::span<const uint8_t> row) {
    if (capacity_ == 0) return;
    uint64_t* dst;
    if (count_ < capacity_) {
        uint64_t s = count_;
        dst = s < slots_ ? data_.data() + s * words_ : grow_slot();
        ++count_;
    } else {
        dst = data_.data() + head_ * words_;
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    }
    pack_syndrome_bits(dst, words_, row.data(), std::min<uint64_t>(row.size(), n_bits_));
}

const uint64_t* PackedRows::row(uint64_t i) const {
    uint64_t s = head_ + i;
    if (s >= capacity_) s -= capacity_;
    return data_.data() + s * words_;
}

void PackedRows::or_into(uint64_t* out) const {
    for (uint64_t s = 0; s < count_; ++s) or_words(out, data_.data() + s * words_, words_);
}

void PackedRows::clear() {
    head_ = 0;
    count_ = 0;
}

}  // namespace velmor
