/*
 * Implements the lookup-table decoder: syndromes map to packed corrections held in one of two
 * append-only open-addressing tables that share SlotIndex for probing. Codes of at most 64 checks
 * key the table by syndrome_bit_key's 64-bit word, and larger codes key it by the raw syndrome
 * bytes under the table's keyed siphash13. Decoding unpacks a stored correction on a hit and runs
 * the union-find fallback's decode_into_verified on a miss. lookup_build_table fills the table by
 * enumerating error patterns, updating their syndrome incrementally with SyndromeWalker, and
 * decoding only syndromes not yet stored.
 */
#include "bp/lookup_table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <random>

#include "common/checked.h"
#include "core/decoder.h"

namespace velmor {
namespace {

// Callers here pass 13, 16, 17, 21 and 32, all within 1 to 63, where both shifts are defined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Reads p[0] as the lowest byte whatever the host byte order: bytes 01 00 00 00 00 00 00 00 give
// 1.
inline uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// C compression rounds per absorbed word, then D finalization rounds. siphash13 and siphash24 are
// the two instantiations.
template <int C, int D>
uint64_t siphash(const SipKey& key, std::span<const uint8_t> data) {
    uint64_t v0 = 0x736f6d6570736575ull ^ key.k0;
    uint64_t v1 = 0x646f72616e646f6dull ^ key.k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ key.k0;
    uint64_t v3 = 0x7465646279746573ull ^ key.k1;
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    auto absorb = [&](uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < C; ++i) round();
        v0 ^= m;
    };
    const size_t n = data.size();
    const uint8_t* p = data.data();
    const size_t full = n & ~size_t{7};
    for (size_t i = 0; i < full; i += 8) absorb(load_le64(p + i));
    // The final word carries the length modulo 256 in its top byte and the leftover bytes below
    // it. An 11-byte input absorbs one full word, then 11 << 56 with bytes 8 to 10 in bits 0 to
    // 23.
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (size_t i = full; i < n; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - full));
    absorb(last);
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Vectors sized from input: an impossible size is an exhausted resource, not
// a length_error.
template <class T>
void resize_checked(std::vector<T>& v, uint64_t n) {
    if (n > v.max_size()) throw std::bad_alloc();
    v.resize(static_cast<size_t>(n));
}

// Turns an overflowing sum into std::bad_alloc, matching resize_checked.
uint64_t grown_size(uint64_t a, uint64_t b) {
    auto s = checked_add(a, b);
    if (!s) throw std::bad_alloc();
    return *s;
}

const uint8_t kNoBytes = 0;  // a hit on zero-width values still needs a non-null answer

}  // namespace

uint64_t siphash13(const SipKey& key, std::span<const uint8_t> data) { return siphash<1, 3>(key, data); }
uint64_t siphash24(const SipKey& key, std::span<const uint8_t> data) { return siphash<2, 4>(key, data); }

SipKey random_sip_key() {
    try {
        std::random_device rd;
        // rd() yields an unsigned int; two draws fill the high and low halves of each key word.
        auto word = [&] { return (static_cast<uint64_t>(rd()) << 32) | rd(); };
        SipKey k;
        k.k0 = word();
        k.k1 = word();
        return k;
    } catch (const std::exception&) {
        // No entropy source: still different per process and per table.
        static std::atomic<uint64_t> counter{0};
        // The pre-incremented counter makes two calls within the same clock tick still seed the
        // generator differently.
        const uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                              reinterpret_cast<uintptr_t>(&counter) ^ (++counter * 0x9E3779B97F4A7C15ull);
        std::mt19937_64 gen(seed);
        return SipKey{gen(), gen()};
    }
}

uint64_t syndrome_bit_key(std::span<const uint8_t> syndrome) {
    // Only the first 64 bytes can be represented. The bit-key table is used only for codes of at
    // most 64 checks.
    const size_t n = std::min<size_t>(syndrome.size(), 64);
    const uint8_t* p = syndrome.data();
    uint64_t key = 0;
    size_t i = 0;
    // Eight bytes at a time: mark the bytes equal to 1 (exactly, no borrow
    // between bytes), then gather one bit per byte.
    for (; i + 8 <= n; i += 8) {
        const uint64_t t = load_le64(p + i) ^ 0x0101010101010101ull;
        // For each byte of t, (t & 0x7F) + 0x7F sets the high bit when any low bit is set, and
        // cannot exceed 0xFE, so nothing carries into the next byte. OR-ing t adds the byte's own
        // high bit. A syndrome byte of 1 XORs to 0 and stays unmarked.
        const uint64_t nonzero =
            (((t & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | t) & 0x8080808080808080ull;
        const uint64_t ones = (~nonzero & 0x8080808080808080ull) >> 7;
        // ones has bit 0 of byte k set for each byte equal to 1. The multiply lands byte k's flag
        // at bit 56 + k, so shifting right by 56 leaves it at bit k, and << i places the group of
        // eight.
        key |= ((ones * 0x0102040810204080ull) >> 56) << i;
    }
    for (; i < n; ++i) key |= static_cast<uint64_t>(p[i] == 1) << i;
    return key;
}

// Only bit 0 of each correction byte is kept. Example: {1,0,1,1,0,0,0,0,1} into 2 bytes gives
// 0x0D, 0x01. Bits that do not fit in packed are dropped.
void pack_correction(std::span<const uint8_t> correction, std::span<uint8_t> packed) {
    std::fill(packed.begin(), packed.end(), uint8_t{0});
    const uint64_t bits = std::min<uint64_t>(correction.size(), static_cast<uint64_t>(packed.size()) * 8);
    for (uint64_t j = 0; j < bits; ++j)
        packed[j / 8] |= static_cast<uint8_t>((correction[j] & 1u) << (j % 8));
}

namespace {
// Byte b spread over eight bytes, bit j of b into byte j.
struct SpreadTable {
    // Built at compile time. Example: b = 0x05 gives v[5] = 0x0000000000010001, a 1 in bytes 0 and
    // 2.
    uint64_t v[256];
    constexpr SpreadTable() : v{} {
        for (int b = 0; b < 256; ++b)
            for (int j = 0; j < 8; ++j) v[b] |= static_cast<uint64_t>((b >> j) & 1) << (8 * j);
    }
};
constexpr SpreadTable kSpread;
}  // namespace

void unpack_correction(std::span<const uint8_t> packed, std::span<uint8_t> out) {
    const uint64_t bits = std::min<uint64_t>(out.size(), static_cast<uint64_t>(packed.size()) * 8);
    uint64_t j = 0;
    for (; j + 8 <= bits; j += 8) {
        // Eight outputs per table lookup; the tail loop below handles a partial last byte.
        const uint64_t w = kSpread.v[packed[j / 8]];
        for (int k = 0; k < 8; ++k) out[j + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    for (; j < bits; ++j) out[j] = (packed[j / 8] >> (j % 8)) & 1u;
    // Outputs past the packed bits are zeroed: out of 10 bytes from 1 packed byte leaves out[8]
    // and out[9] at 0.
    std::fill(out.begin() + static_cast<ptrdiff_t>(bits), out.end(), uint8_t{0});
}

// ---------------------------------------------------------------------------
// Tables

namespace detail {

void SlotIndex::reserve_one(uint64_t entries) {
    const uint64_t need = grown_size(entries, 1);
    // Keeps the index at most half full. With 16 slots and 8 entries, need is 9 > 8, so capacity
    // doubles to 32.
    if (!slots_.empty() && need <= slots_.size() / 2) return;
    uint64_t cap = slots_.empty() ? 16 : slots_.size();
    while (cap / 2 < need) {
        // Stops before doubling could overflow 64 bits.
        if (cap > (uint64_t{1} << 62)) throw std::bad_alloc();
        cap *= 2;
    }
    std::vector<Slot> fresh;
    resize_checked(fresh, cap);
    std::fill(fresh.begin(), fresh.end(), Slot{0, kEmpty});
    // cap is a power of two, so the shift keeps the top log2(cap) bits of the product: 32 slots
    // give shift 59 and buckets 0 to 31.
    const unsigned shift = static_cast<unsigned>(64 - std::countr_zero(cap));
    const uint64_t m = cap - 1;
    for (const Slot& s : slots_) {
        if (s.entry == kEmpty) continue;
        // Slots store their hash, so entries move to the new array without rehashing their keys.
        uint64_t i = (s.hash * 0x9E3779B97F4A7C15ull) >> shift;
        while (fresh[i].entry != kEmpty) i = (i + 1) & m;
        fresh[i] = s;
    }
    slots_.swap(fresh);
    shift_ = shift;
}

// Needs a prior reserve_one: the half-full rule guarantees a free slot, so the probe ends.
// Duplicates are not checked here.
void SlotIndex::put(uint64_t hash, uint64_t entry) {
    uint64_t i = bucket(hash);
    while (slots_[i].entry != kEmpty) i = (i + 1) & mask();
    slots_[i] = Slot{hash, entry};
}

}  // namespace detail

const uint8_t* BitKeyTable::find(uint64_t key) const {
    const auto& slots = index_.slots();
    // Checked first because an empty index still has shift_ 64 and mask() would wrap.
    if (slots.empty()) return nullptr;
    for (uint64_t i = index_.bucket(key);; i = (i + 1) & index_.mask()) {
        const auto& s = slots[i];
        if (s.entry == detail::SlotIndex::kEmpty) return nullptr;
        // The slot's hash is the key itself, so equal hashes mean equal keys. With no removals,
        // the first free slot ends every probe chain.
        if (s.hash == key) return width_ ? values_.data() + s.entry * width_ : &kNoBytes;
    }
}

bool BitKeyTable::insert(uint64_t key, std::span<const uint8_t> correction) {
    if (contains(key)) return false;
    // Grows the index before values_; if values_ then fails to grow, the index is larger but holds
    // the same entries and entries_ is unchanged.
    index_.reserve_one(entries_);
    const uint64_t at = values_.size();
    resize_checked(values_, grown_size(at, width_));
    pack_correction(correction, {values_.data() + at, static_cast<size_t>(width_)});
    index_.put(key, entries_);
    ++entries_;
    return true;
}

const uint8_t* ByteKeyTable::find_hashed(uint64_t h, std::span<const uint8_t> syndrome) const {
    const auto& slots = index_.slots();
    if (slots.empty()) return nullptr;
    for (uint64_t i = index_.bucket(h);; i = (i + 1) & index_.mask()) {
        const auto& s = slots[i];
        if (s.entry == detail::SlotIndex::kEmpty) return nullptr;
        // Equal hashes only select candidates; lengths and bytes are compared below through
        // key_offsets_.
        if (s.hash != h) continue;
        const uint64_t b = key_offsets_[s.entry], e = key_offsets_[s.entry + 1];
        if (e - b == syndrome.size() &&
            (syndrome.empty() || std::memcmp(key_bytes_.data() + b, syndrome.data(), syndrome.size()) == 0))
            return width_ ? values_.data() + s.entry * width_ : &kNoBytes;
    }
}

const uint8_t* ByteKeyTable::find(std::span<const uint8_t> syndrome) const {
    // Skips hashing the syndrome when nothing is stored.
    if (index_.slots().empty()) return nullptr;
    return find_hashed(hash(syndrome), syndrome);
}

bool ByteKeyTable::insert(std::span<const uint8_t> syndrome, std::span<const uint8_t> correction) {
    return insert_hashed(hash(syndrome), syndrome, correction);
}

bool ByteKeyTable::insert_hashed(uint64_t h, std::span<const uint8_t> syndrome,
                                 std::span<const uint8_t> correction) {
    if (find_hashed(h, syndrome)) return false;
    // key_offsets_ starts with one element, so size() is the number of entries and names the next
    // one.
    const uint64_t entry = size();
    index_.reserve_one(entry);
    const uint64_t key_at = key_bytes_.size(), value_at = values_.size();
    const uint64_t key_end = grown_size(key_at, syndrome.size());
    // Reserved before any other growth so the later push_back cannot throw. size() is at least 1,
    // so the reserve is never zero.
    if (key_offsets_.size() == key_offsets_.capacity()) key_offsets_.reserve(2 * key_offsets_.size());
    resize_checked(key_bytes_, key_end);
    try {
        resize_checked(values_, grown_size(value_at, width_));
    } catch (...) {
        // Rolls key_bytes_ back so a failed values_ growth leaves the keys as they were.
        key_bytes_.resize(key_at);
        throw;
    }
    if (!syndrome.empty()) std::memcpy(key_bytes_.data() + key_at, syndrome.data(), syndrome.size());
    pack_correction(correction, {values_.data() + value_at, static_cast<size_t>(width_)});
    key_offsets_.push_back(key_end);  // capacity reserved above: cannot throw
    index_.put(h, entry);
    return true;
}

// ---------------------------------------------------------------------------
// The decoder

Result<LookupTableCore> build_lookup_table_decoder(CheckLists checks, std::optional<uint64_t> n_qubits) {
    auto fallback = new_uf_decoder(checks, n_qubits);
    if (!fallback) return fail(fallback.error());
    LookupTableCore core;
    core.n_checks = checks.size();
    core.n_qubits = fallback->n_qubits;  // given, or largest index + 1
    // At most 64 checks fit the bit key; beyond that the byte-key table draws a random SipHash
    // key.
    core.use_u64_keys = core.n_checks <= 64;
    // Example: 10 qubits pack into 2 bytes per stored correction.
    const uint64_t width = packed_bytes(core.n_qubits);
    if (core.use_u64_keys)
        core.bit_key_table.emplace(width);
    else
        core.byte_key_table.emplace(width, random_sip_key());
    core.check_to_qubits = std::move(checks);
    core.fallback = std::move(fallback).value();
    return core;
}

namespace {

const uint8_t* find_stored(const LookupTableCore& core, std::span<const uint8_t> syndrome) {
    if (core.bit_key_table) return core.bit_key_table->find(syndrome_bit_key(syndrome));
    if (core.byte_key_table) return core.byte_key_table->find(syndrome);
    // With neither table present every syndrome goes to the fallback.
    return nullptr;
}

uint64_t value_bytes(const LookupTableCore& core) {
    return core.bit_key_table ? core.bit_key_table->value_bytes()
                              : core.byte_key_table ? core.byte_key_table->value_bytes() : 0;
}

}  // namespace

void lookup_decode_into(const LookupTableCore& core, std::span<const uint8_t> syndrome, UfScratch& scratch,
                        std::span<uint8_t> out) {
    // Both answers below rewrite every byte of `out`.
    if (syndrome.size() != core.n_checks) {
        std::fill(out.begin(), out.end(), uint8_t{0});
        return;
    }
    if (const uint8_t* packed = find_stored(core, syndrome)) {
        // unpack_correction zero-fills any part of out beyond the packed bits.
        unpack_correction({packed, static_cast<size_t>(value_bytes(core))}, out);
        return;
    }
    decode_into_verified(core.fallback, syndrome, scratch, out);
}

std::vector<uint8_t> lookup_decode(const LookupTableCore& core, std::span<const uint8_t> syndrome) {
    std::vector<uint8_t> out = zeroed_bytes(core.n_qubits);
    UfScratch scratch;  // empty until a miss uses it
    lookup_decode_into(core, syndrome, scratch, out);
    return out;
}

void lookup_decode_batch_into(const LookupTableCore& core, std::span<const uint8_t> data, uint64_t shots,
                              std::span<uint8_t> out) {
    UfScratch scratch;
    const uint64_t nc = core.n_checks, nq = core.n_qubits;
    uint64_t in_at = 0, out_at = 0;
    // Stops when out cannot hold another shot or data runs short. Example: n_checks 3, 7 data
    // bytes and 3 shots decode 2 shots and leave the third output zero.
    for (uint64_t j = 0; j < shots && out_at + nq <= out.size(); ++j) {
        // in_at never exceeds data.size(), so the subtraction cannot wrap.
        if (data.size() - in_at < nc) break;
        lookup_decode_into(core, data.subspan(in_at, nc), scratch, out.subspan(out_at, nq));
        in_at += nc;
        out_at += nq;
    }
    std::fill(out.begin() + static_cast<ptrdiff_t>(out_at), out.end(), uint8_t{0});
}

std::vector<uint8_t> lookup_decode_batch(const LookupTableCore& core, std::span<const uint8_t> data,
                                         uint64_t shots) {
    auto total = checked_mul<uint64_t>(shots, core.n_qubits);
    // An overflowing shots × n_qubits is reported as std::bad_alloc before any allocation.
    if (!total) throw std::bad_alloc();
    std::vector<uint8_t> out = zeroed_bytes(*total);
    lookup_decode_batch_into(core, data, shots, out);
    return out;
}

std::vector<uint8_t> lookup_fallback_decode(const LookupTableCore& core, std::span<const uint8_t> syndrome) {
    // A length mismatch has a message ("Syndrome length {} must match
    // n_checks {}") that nobody reads: the answer is the zero correction.
    if (syndrome.size() != core.fallback.n_checks) return zeroed_bytes(core.n_qubits);
    return uf_decode(core.fallback, syndrome);
}

std::vector<uint8_t> error_pattern_syndrome(const LookupTableCore& core, std::span<const uint8_t> pattern) {
    // Example: a check listing qubits {0, 2} with pattern {1, 1, 1} gets 1 ^ 1 = 0. Whole bytes
    // are XOR-ed.
    std::vector<uint8_t> s(core.check_to_qubits.size(), 0);
    for (size_t i = 0; i < s.size(); ++i) {
        uint8_t x = 0;
        for (uint32_t q : core.check_to_qubits[i])
            if (q < pattern.size()) x ^= pattern[q];
        s[i] = x;
    }
    return s;
}

void lookup_table_insert(LookupTableCore& core, std::span<const uint8_t> syndrome,
                         std::span<const uint8_t> correction) {
    // insert's result is discarded; a duplicate key leaves the stored value unchanged.
    if (core.bit_key_table)
        core.bit_key_table->insert(syndrome_bit_key(syndrome), correction);
    else if (core.byte_key_table)
        core.byte_key_table->insert(syndrome, correction);
}

namespace {

// Keeps the syndrome of the current pattern as qubits are flipped one at a
// time, so a pattern costs its changed qubits rather than a pass over every
// check.  Sized by the check lists, whatever n_qubits says.
class SyndromeWalker {
public:
    // occurrences_ is sorted by qubit, so flip finds every check listing a qubit with one binary
    // search. The syndrome starts at zero, matching the empty pattern.
    explicit SyndromeWalker(const CheckLists& checks) : syndrome_(checks.size(), 0) {
        for (size_t c = 0; c < checks.size(); ++c)
            for (uint32_t q : checks[c]) occurrences_.push_back({q, static_cast<uint32_t>(c)});
        std::sort(occurrences_.begin(), occurrences_.end());
    }
    void flip(uint64_t qubit) {
        // Qubits above UINT32_MAX cannot appear in the lists, so flipping one changes nothing.
        if (qubit > UINT32_MAX) return;
        auto lo = std::lower_bound(occurrences_.begin(), occurrences_.end(),
                                   std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(qubit), 0});
        // A qubit listed twice in one check flips it twice, which leaves it unchanged.
        for (; lo != occurrences_.end() && lo->first == qubit; ++lo) syndrome_[lo->second] ^= 1;
    }
    std::span<const uint8_t> syndrome() const { return syndrome_; }

private:
    std::vector<std::pair<uint32_t, uint32_t>> occurrences_;  // (qubit, check), one per listing
    std::vector<uint8_t> syndrome_;
};

}  // namespace

void lookup_build_table(LookupTableCore& core, uint64_t max_entries) {
    const uint64_t n = core.n_qubits;
    SyndromeWalker walk(core.check_to_qubits);
    UfScratch scratch;
    std::vector<uint8_t> correction;
    // The stored value is the fallback's correction for the syndrome, so a
    // syndrome already present needs no decode: its insert would be dropped.
    auto process = [&] {
        auto s = walk.syndrome();
        uint64_t bit_key = 0, hash = 0;
        if (core.bit_key_table) {
            bit_key = syndrome_bit_key(s);
            if (core.bit_key_table->contains(bit_key)) return;
        } else if (core.byte_key_table) {
            hash = core.byte_key_table->hash(s);
            if (core.byte_key_table->find_hashed(hash, s)) return;
        } else {
            return;
        }
        // Allocated once on the first new syndrome and reused for every later decode.
        if (correction.empty()) correction = zeroed_bytes(n);
        decode_into_verified(core.fallback, s, scratch, correction);
        if (core.bit_key_table)
            core.bit_key_table->insert(bit_key, correction);
        else
            core.byte_key_table->insert_hashed(hash, s, correction);
    };

    if (n <= 20) {
        // n <= 20 keeps 1 << n in range. With max_entries 0 no pattern is processed.
        const uint64_t count = std::min<uint64_t>(uint64_t{1} << n, max_entries);
        for (uint64_t i = 0; i < count; ++i) {
            // From pattern i-1 to i, bits 0..ctz(i) change.
            if (i > 0)
                for (int b = 0, t = std::countr_zero(i); b <= t; ++b) walk.flip(static_cast<uint64_t>(b));
            process();
        }
        return;
    }

    process();  // the zero pattern, whatever max_entries says
    uint64_t processed = 1;
    for (uint64_t w = 1; w <= 4; ++w) {
        uint64_t idx[4];
        for (uint64_t j = 0; j < w; ++j) {
            idx[j] = j;
            walk.flip(j);
        }
        for (;;) {
            // max_entries bounds the number of patterns examined, including those whose syndrome
            // was already stored, not the number of table entries.
            if (processed >= max_entries) return;
            process();
            ++processed;
            // Next combination in lexicographic order, last index fastest.
            int64_t i = static_cast<int64_t>(w) - 1;
            while (i >= 0 && idx[i] == n - w + static_cast<uint64_t>(i)) --i;
            if (i < 0) {
                for (uint64_t j = 0; j < w; ++j) walk.flip(idx[j]);
                break;
            }
            // Clears the indices that change, advances them, then sets the new ones, so the walker
            // always matches idx.
            for (uint64_t j = static_cast<uint64_t>(i); j < w; ++j) walk.flip(idx[j]);
            ++idx[i];
            for (uint64_t j = static_cast<uint64_t>(i) + 1; j < w; ++j) idx[j] = idx[j - 1] + 1;
            for (uint64_t j = static_cast<uint64_t>(i); j < w; ++j) walk.flip(idx[j]);
        }
    }
}

}  // namespace velmor
