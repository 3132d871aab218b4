// The lookup-table decoder: a table from syndromes of enumerated low-weight
// errors to the union-find fallback's correction for them, consulted before
// the fallback itself.  Codes of up to 64 checks key the table by one 64-bit
// word; larger codes key it by the syndrome bytes under a keyed SipHash-1-3.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoding_graph.h"
#include "core/uf_core.h"

namespace velmor {

// ---------------------------------------------------------------------------
// SipHash

struct SipKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

// SipHash-1-3 (one compression round per word, three finalization rounds).
uint64_t siphash13(const SipKey& key, std::span<const uint8_t> data);
// SipHash-2-4, the same construction with the reference round counts; only
// here so the shared rounds can be checked against the published vectors.
uint64_t siphash24(const SipKey& key, std::span<const uint8_t> data);

// A fresh key from the operating system's random source.
SipKey random_sip_key();

// ---------------------------------------------------------------------------
// Keys and packed corrections

// Bit i is set when syndrome byte i is exactly 1, for i < min(length, 64).
uint64_t syndrome_bit_key(std::span<const uint8_t> syndrome);

// ceil(n / 8): the packed size of an n-byte correction.
inline uint64_t packed_bytes(uint64_t n) { return n / 8 + (n % 8 != 0); }
// Bit j of `packed` (byte j/8, lowest bit first) = bit 0 of correction[j];
// `packed` holds packed_bytes(correction.size()) bytes or more (the rest is
// cleared).
void pack_correction(std::span<const uint8_t> correction, std::span<uint8_t> packed);
// out[j] = bit j of `packed` for j < out.size() (0 past the packed bits).
void unpack_correction(std::span<const uint8_t> packed, std::span<uint8_t> out);

// ---------------------------------------------------------------------------
// Tables: first value wins, entries are never removed.  Each stores packed
// corrections of one width, `value_bytes`, fixed at creation; a correction of
// another length is packed into that width (cut, or padded with zeros).

namespace detail {
// Open addressing with linear probing over (hash, entry) slots, at most half
// full.  Growing builds the new slot array before the old one is released,
// so a failed allocation leaves the index as it was.
class SlotIndex {
public:
    static constexpr uint64_t kEmpty = UINT64_MAX;
    struct Slot {
        uint64_t hash;
        uint64_t entry;  // kEmpty = free slot
    };
    uint64_t bucket(uint64_t hash) const { return (hash * 0x9E3779B97F4A7C15ull) >> shift_; }
    uint64_t mask() const { return slots_.size() - 1; }
    const std::vector<Slot>& slots() const { return slots_; }
    // Makes room for one more entry (std::bad_alloc when it cannot).
    void reserve_one(uint64_t entries);
    void put(uint64_t hash, uint64_t entry);

private:
    std::vector<Slot> slots_;
    unsigned shift_ = 64;
};
}  // namespace detail

class BitKeyTable {
public:
    explicit BitKeyTable(uint64_t value_bytes) : width_(value_bytes) {}
    uint64_t size() const { return entries_; }
    uint64_t value_bytes() const { return width_; }
    // The packed correction stored under `key`, or nullptr.
    const uint8_t* find(uint64_t key) const;
    bool contains(uint64_t key) const { return find(key) != nullptr; }
    // Stores the correction packed, unless the key is present.  True when stored.
    bool insert(uint64_t key, std::span<const uint8_t> correction);

private:
    detail::SlotIndex index_;
    std::vector<uint8_t> values_;  // entry-major, width_ bytes each
    uint64_t width_;
    uint64_t entries_ = 0;
};

class ByteKeyTable {
public:
    ByteKeyTable(uint64_t value_bytes, SipKey key) : width_(value_bytes), key_(key) {}
    uint64_t size() const { return key_offsets_.size() - 1; }
    uint64_t value_bytes() const { return width_; }
    const SipKey& sip_key() const { return key_; }
    uint64_t hash(std::span<const uint8_t> syndrome) const { return siphash13(key_, syndrome); }
    // Keys match when their lengths and all their bytes are equal.
    const uint8_t* find(std::span<const uint8_t> syndrome) const;
    bool contains(std::span<const uint8_t> syndrome) const { return find(syndrome) != nullptr; }
    bool insert(std::span<const uint8_t> syndrome, std::span<const uint8_t> correction);
    // The same with the key's hash already computed (h = hash(syndrome)).
    const uint8_t* find_hashed(uint64_t h, std::span<const uint8_t> syndrome) const;
    bool insert_hashed(uint64_t h, std::span<const uint8_t> syndrome, std::span<const uint8_t> correction);

private:
    detail::SlotIndex index_;
    std::vector<uint8_t> key_bytes_;             // all keys, concatenated
    std::vector<uint64_t> key_offsets_{0};       // entry i: [off[i], off[i+1])
    std::vector<uint8_t> values_;
    uint64_t width_;
    SipKey key_;
};

// ---------------------------------------------------------------------------
// The decoder record

struct LookupTableCore {
    CheckLists check_to_qubits;
    DecodingGraph fallback;  // Reject policy, no weights
    std::optional<BitKeyTable> bit_key_table;    // present when use_u64_keys
    std::optional<ByteKeyTable> byte_key_table;  // present otherwise
    uint64_t n_checks = 0;
    uint64_t n_qubits = 0;
    bool use_u64_keys = true;

    uint64_t table_size() const {
        return bit_key_table ? bit_key_table->size() : byte_key_table ? byte_key_table->size() : 0;
    }
};

// Builds the fallback with new_uf_decoder (its validation and hyperedge
// messages pass through unchanged), then the empty table of the key form the
// number of checks calls for.  The byte-key table draws its SipHash key here.
Result<LookupTableCore> build_lookup_table_decoder(CheckLists checks, std::optional<uint64_t> n_qubits);

// n_qubits bytes: the stored correction on a hit, the fallback's on a miss,
// zeros when the syndrome is not n_checks bytes.
std::vector<uint8_t> lookup_decode(const LookupTableCore& core, std::span<const uint8_t> syndrome);
// The same into `out` (n_qubits bytes), with the caller's record for misses.
void lookup_decode_into(const LookupTableCore& core, std::span<const uint8_t> syndrome, UfScratch& scratch,
                        std::span<uint8_t> out);

// shots x n_qubits bytes, shot j read from bytes j x n_checks onward; once
// fewer than n_checks bytes remain the rest of the output is zero.
// std::bad_alloc when the output size overflows or cannot be allocated.
std::vector<uint8_t> lookup_decode_batch(const LookupTableCore& core, std::span<const uint8_t> data,
                                         uint64_t shots);
// The same into `out` (shots x n_qubits bytes), one work record for all misses.
void lookup_decode_batch_into(const LookupTableCore& core, std::span<const uint8_t> data, uint64_t shots,
                              std::span<uint8_t> out);

// The fallback's uf_decode, or n_qubits zeros when the length is not n_checks.
std::vector<uint8_t> lookup_fallback_decode(const LookupTableCore& core, std::span<const uint8_t> syndrome);

// n_checks bytes: byte i is the XOR of pattern[q] over the indices q of check i
// with q < pattern.size().
std::vector<uint8_t> error_pattern_syndrome(const LookupTableCore& core, std::span<const uint8_t> pattern);

// Stores the packed correction under the syndrome's key; a key already
// present keeps its first value.
void lookup_table_insert(LookupTableCore& core, std::span<const uint8_t> syndrome,
                         std::span<const uint8_t> correction);

// Enumerates error patterns and stores the fallback's correction for each
// pattern's syndrome.  n_qubits <= 20: patterns 0, 1, 2, ... read as bit
// masks, min(max_entries, 2^n_qubits) of them.  Beyond 20 qubits: the zero
// pattern, then weights 1 to 4 in lexicographic order, min(max(max_entries, 1),
// 1 + n + C(n,2) + C(n,3) + C(n,4)) patterns.  Repeated calls add entries.
// std::bad_alloc when the table cannot grow (the entries stored so far stay).
void lookup_build_table(LookupTableCore& core, uint64_t max_entries);

}  // namespace velmor
