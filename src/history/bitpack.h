// Syndrome rows stored as 64-bit words (check j at bit j mod 64 of word
// j / 64), so that windows of rounds can be ORed a word at a time, and the
// bounded ring of such rows that the legacy history modes keep.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmor {

// ceil(n / 64).
inline uint64_t packed_word_count(uint64_t n) { return n / 64 + (n % 64 != 0 ? 1 : 0); }

// Clears words[0..word_count) and sets bit i for every byte i < byte_count
// whose bit 0 is set (so 2 packs as 0 and 3 as 1).  The caller guarantees
// word_count >= ceil(byte_count / 64).
void pack_syndrome_bits(uint64_t* words, uint64_t word_count, const uint8_t* bytes, uint64_t byte_count);

// out[j] = bit j of the packed words, 0 or 1, for j < n.
void unpack_syndrome_bits(const uint64_t* words, uint64_t n, uint8_t* out);

// words[i] |= other[i] for i < count.
void or_words(uint64_t* words, const uint64_t* other, uint64_t count);

// At most `capacity` packed rows of `n_bits` bits, oldest first; a push onto
// a full ring overwrites the oldest row.  Storage grows with the rows
// actually pushed, never with the capacity a caller asked for, so a huge
// capacity costs nothing until it is used.  Rows are physically stored in
// slots 0..count-1 until the ring first fills; after that the slot written
// next is the oldest row's.
class PackedRows {
public:
    PackedRows() = default;
    PackedRows(uint64_t n_bits, uint64_t capacity);

    uint64_t n_bits() const { return n_bits_; }
    uint64_t words_per_row() const { return words_; }
    uint64_t capacity() const { return capacity_; }
    uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Slot of the next push (the legacy "write position").
    uint64_t write_slot() const;

    // Packs `row` (bit 0 of each of its first n_bits bytes; missing bytes
    // read 0) into the next slot.  Throws std::bad_alloc when storage for a
    // new slot cannot be had; the ring is then unchanged.
    void push(std::span<const uint8_t> row);
    // Same, with the words already packed (words_per_row() of them).
    void push_packed(const uint64_t* words);
    // The i-th row, oldest first (i < size()).
    const uint64_t* row(uint64_t i) const;
    // The row stored in physical slot s (s < size()).
    const uint64_t* slot(uint64_t s) const { return data_.data() + s * words_; }
    // OR of every stored row into out[0..words_per_row()) (out is not cleared).
    void or_into(uint64_t* out) const;
    // Forget every row; storage is kept for reuse.
    void clear();

private:
    uint64_t* grow_slot();

    std::vector<uint64_t> data_;
    uint64_t n_bits_ = 0;
    uint64_t words_ = 0;
    uint64_t capacity_ = 0;
    uint64_t head_ = 0;    // slot of the oldest row
    uint64_t count_ = 0;
    uint64_t slots_ = 0;   // slots with storage (<= capacity)
};

}  // namespace velmor
