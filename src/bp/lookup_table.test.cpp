/*
 * Exercises the lookup-table decoder module from its pieces up. The pieces are SipHash against
 * published outputs, syndrome bit keys and packed corrections, and the two hash tables. Then come
 * the build refusals and key-form choice, and `lookup_build_table` against a naive
 * pattern-by-pattern build using the same per-step operations. Finally it checks that decoding
 * answers never change once the table is filled and match union-find, plus odd byte values, short
 * syndromes and short batches.
 */
#include "bp/lookup_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "core/decoder.h"

namespace velmor {
namespace {

// Bytes 0, 1, ..., n-1; the lengths used here stay below 256, so no value wraps.
std::vector<uint8_t> iota_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// The lengths 0, 1, 7, 8, 15, 16 and 63 sit on both sides of the 8-byte block boundary, so both
// the partial-tail and full-block paths of each hash are checked.
TEST(SipHash, ReferenceVectors) {
    // SipHash-2-4 under key 00..0f, message 00 01 .. (len-1): the reference vectors.
    const SipKey k{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    const std::vector<std::pair<size_t, uint64_t>> v24 = {
        {0, 0x726fdb47dd0e0e31ull},  {1, 0x74f839c593dc67fdull},  {7, 0xab0200f58b01d137ull},
        {8, 0x93f5f5799a932462ull},  {15, 0xa129ca6149be45e5ull}, {16, 0x3f2acc7f57c29bdbull},
        {63, 0x958a324ceb064572ull},
    };
    for (auto [len, want] : v24) EXPECT_EQ(siphash24(k, iota_bytes(len)), want) << len;
    // SipHash-1-3 under the zero key, same messages (reference implementation's outputs).
    const std::vector<std::pair<size_t, uint64_t>> v13 = {
        {0, 0xd1fba762150c532cull},  {1, 0x68a914128e01e473ull},  {7, 0x2f098ab0c751325aull},
        {8, 0xead411e67ebe2eeaull},  {15, 0xf30eb725bb91c9eaull}, {16, 0x8972188433a5c5b7ull},
    };
    for (auto [len, want] : v13) EXPECT_EQ(siphash13(SipKey{}, iota_bytes(len)), want) << len;
    // Keys are drawn fresh.
    const SipKey a = random_sip_key(), b = random_sip_key();
    // Fails only if two successive keys match in both halves, which would show a fixed key rather
    // than a fresh draw.
    EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

// A key bit i is set only when syndrome byte i equals exactly 1, and only the first 64 bytes
// count. For example, {3, 1, 2, 255} keeps just index 1, giving 0b10.
TEST(Keys, BitKeyAndPacking) {
    EXPECT_EQ(syndrome_bit_key(std::vector<uint8_t>{1, 0, 1}), 0b101u);
    EXPECT_EQ(syndrome_bit_key(std::vector<uint8_t>{3, 1, 2, 255}), 0b10u);  // only exactly 1 counts
    EXPECT_EQ(syndrome_bit_key(std::vector<uint8_t>(70, 1)), UINT64_MAX);   // bytes past 64 ignored
    EXPECT_EQ(syndrome_bit_key({}), 0u);
    std::mt19937_64 rng(1);
    for (int t = 0; t < 2000; ++t) {
        std::vector<uint8_t> s(rng() % 80);
        for (auto& b : s) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : rng() % 2);  // borrows across bytes too
        uint64_t want = 0;
        // The reference key built one bit at a time, capped at 64 positions, as the rule above
        // states.
        for (size_t i = 0; i < std::min<size_t>(s.size(), 64); ++i) want |= uint64_t(s[i] == 1) << i;
        ASSERT_EQ(syndrome_bit_key(s), want);
    }

    // Packing reads bit 0 of each byte; unpacking fills the rest with zeros.
    const std::vector<uint8_t> corr = {1, 0, 3, 2, 0, 0, 0, 1, 1};
    // Nine correction bits round up to two packed bytes. The buffer starts at 0xff so the test
    // also shows `pack_correction` clearing the bits it does not set.
    std::vector<uint8_t> packed(packed_bytes(corr.size()), 0xff);
    ASSERT_EQ(packed.size(), 2u);
    pack_correction(corr, packed);
    // The low bits of {1,0,3,2,0,0,0,1} are 1,0,1,0,0,0,0,1, so bits 0, 2 and 7 are set
    // (0b10000101). corr[8] = 1 gives the second byte 0b1.
    EXPECT_EQ(packed, (std::vector<uint8_t>{0b10000101, 0b1}));
    // The output is longer than the 16 packed bits and starts at 7. Every position past the stored
    // ones, here 9 through 19, must come back 0.
    std::vector<uint8_t> out(20, 7);
    unpack_correction(packed, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Length 0 is included, where `packed_bytes(0)` sizes the buffer for an empty correction.
    for (size_t n = 0; n < 40; ++n) {  // round trips at every length
        std::vector<uint8_t> c(n), back(n, 9), p(packed_bytes(n));
        for (size_t j = 0; j < n; ++j) c[j] = (j * 7 + n) % 3 == 0;
        pack_correction(c, p);
        unpack_correction(p, back);
        EXPECT_EQ(back, c);
    }
}

// Both tables start at capacity 2 and must grow to hold 5000 keys. A second insert of a key
// returns false and keeps the first value.
TEST(Tables, FirstValueWinsAndGrowth) {
    BitKeyTable bits(2);
    ByteKeyTable bytes(2, random_sip_key());
    std::mt19937_64 rng(7);
    std::vector<uint64_t> keys;
    std::set<uint64_t> seen;
    while (keys.size() < 5000) {
        // Keys differing only in high bits as well as random ones.
        uint64_t k = keys.size() % 2 ? rng() : uint64_t(keys.size()) << 48;
        if (seen.insert(k).second) keys.push_back(k);
    }
    // A 9-byte correction whose first two bytes are key bits 0 and 1 and whose last byte is 1.
    // Stored packed, it is two bytes, as `want` below spells out.
    auto value_of = [](uint64_t k) { return std::vector<uint8_t>{uint8_t(k & 1), uint8_t(k >> 1 & 1), 0, 0, 0, 0, 0, 0, 1}; };
    for (uint64_t k : keys) {
        std::vector<uint8_t> kb(8);
        // The byte-table key is k's bytes in little-endian order, so both tables see the same 5000
        // distinct keys.
        for (int i = 0; i < 8; ++i) kb[i] = uint8_t(k >> (8 * i));
        EXPECT_TRUE(bits.insert(k, value_of(k)));
        EXPECT_TRUE(bytes.insert(kb, value_of(k)));
        EXPECT_FALSE(bits.insert(k, std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
        EXPECT_FALSE(bytes.insert(kb, std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
    }
    EXPECT_EQ(bits.size(), keys.size());
    EXPECT_EQ(bytes.size(), keys.size());
    for (uint64_t k : keys) {
        std::vector<uint8_t> kb(8);
        for (int i = 0; i < 8; ++i) kb[i] = uint8_t(k >> (8 * i));
        // For example, k = 3 gives the correction {1,1,0,0,0,0,0,0,1}, packed as {0b11, 1}.
        const uint8_t want[2] = {uint8_t((k & 1) | (k >> 1 & 1) << 1), 1};
        const uint8_t* a = bits.find(k);
        const uint8_t* b = bytes.find(kb);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a[0], want[0]);
        EXPECT_EQ(a[1], want[1]);
        EXPECT_EQ(b[0], want[0]);
        EXPECT_EQ(b[1], want[1]);
        // The byte table compares length as well as content, so an appended zero byte misses.
        kb.push_back(0);  // a longer key with the same prefix is another key
        EXPECT_EQ(bytes.find(kb), nullptr);
    }
    uint64_t absent = 12345;
    while (seen.count(absent)) ++absent;
    EXPECT_EQ(bits.find(absent), nullptr);
    // The empty key is an ordinary key: absent until inserted, then found.
    EXPECT_EQ(bytes.find({}), nullptr);
    EXPECT_TRUE(bytes.insert({}, std::vector<uint8_t>{1}));
    EXPECT_NE(bytes.find({}), nullptr);
}

// ---------------------------------------------------------------------------

const std::string kHyperedge =
    "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
    "Qubit 1 participates in 3 checks (hyperedge).\n"
    "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
    "HyperedgePolicy::BestEffortVerified.\n(Codes from generate_surface_code_checks() contain weight-4 checks)";

// Each malformed input must be refused with its exact message. After that, chains of 1, 64 and 65
// checks check which key form is chosen.
TEST(Build, RefusalsAndKeyForm) {
    struct Case {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, "check_to_qubits must be non-empty"},
        {{{0, 1}, {}}, std::nullopt, "All checks must be non-empty"},
        {{{0, 4294967295u}}, std::nullopt, "Invalid qubit index (u32::MAX)"},
        {{{0, 7}, {7, 2}}, 5, "Qubit index 7 >= n_qubits 5"},
        {{{0, 1}, {1, 2}, {1, 3}}, std::nullopt, kHyperedge},
        {{{0, 0}, {0}}, std::nullopt,
         "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
         "Qubit 0 participates in 3 checks (hyperedge).\n"
         "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
         "HyperedgePolicy::BestEffortVerified.\n(Codes from generate_surface_code_checks() contain weight-4 checks)"},
    };
    for (const auto& c : cases) {
        auto r = build_lookup_table_decoder(c.checks, c.n_qubits);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
    // A chain of nc checks has nc + 1 qubits, inferred as the largest index plus one. At most 64
    // checks take 64-bit keys and more take byte keys, and exactly one table exists, still empty.
    for (uint32_t nc : {1u, 64u, 65u}) {
        CheckLists rep;
        for (uint32_t i = 0; i < nc; ++i) rep.push_back({i, i + 1});
        auto r = build_lookup_table_decoder(rep, std::nullopt);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->n_checks, nc);
        EXPECT_EQ(r->n_qubits, nc + 1);
        EXPECT_EQ(r->use_u64_keys, nc <= 64);
        EXPECT_EQ(r->bit_key_table.has_value(), nc <= 64);
        EXPECT_EQ(r->byte_key_table.has_value(), nc > 64);
        EXPECT_EQ(r->table_size(), 0u);
    }
}

// Random codes in which no qubit sits in more than two check slots: a chain
// through every check (so none is empty), extra qubits on one or two slots
// (sometimes both in one check), qubit labels shuffled.
CheckLists random_code(std::mt19937_64& rng, uint32_t n_checks, uint32_t n_extra) {
    // A chain needs n_checks + 1 qubits, plus the extras. For example, 3 checks and 2 extras give
    // 6 shuffled labels, with labels[0..3] chained over checks 0..2.
    const uint32_t n = n_checks + 1 + n_extra;
    std::vector<uint32_t> label(n);
    for (uint32_t i = 0; i < n; ++i) label[i] = i;
    std::shuffle(label.begin(), label.end(), rng);
    CheckLists checks(n_checks);
    for (uint32_t c = 0; c < n_checks; ++c) {
        checks[c].push_back(label[c]);
        checks[c].push_back(label[c + 1]);
    }
    for (uint32_t q = n_checks + 1; q < n; ++q) {
        // Case 2 draws its second check independently, so it may also land on check a. Cases 2 and
        // 3 both use exactly two slots, the most union-find accepts.
        const int k = static_cast<int>(rng() % 4);  // 0: idle, 1: one slot, 2: two checks, 3: twice in one
        if (k == 0) continue;
        const uint32_t a = static_cast<uint32_t>(rng() % n_checks);
        checks[a].push_back(label[q]);
        if (k >= 2) checks[k == 3 ? a : static_cast<uint32_t>(rng() % n_checks)].push_back(label[q]);
    }
    for (auto& c : checks) std::shuffle(c.begin(), c.end(), rng);
    return checks;
}

// The table as built from the per-step operations, pattern by pattern.
std::vector<std::vector<uint8_t>> naive_build(LookupTableCore& core, uint64_t max_entries) {
    const uint64_t n = core.n_qubits;
    std::vector<std::vector<uint8_t>> patterns;
    // Up to 20 qubits, pattern i sets qubit j from bit j of i, and stops after max_entries
    // patterns (0 gives none). For example, 3 qubits capped at 3 give 000, 100, 010.
    if (n <= 20) {
        for (uint64_t i = 0; i < (uint64_t{1} << n) && i != max_entries; ++i) {
            std::vector<uint8_t> p(n);
            for (uint64_t j = 0; j < n; ++j) p[j] = (i >> j) & 1;
            patterns.push_back(p);
        }
    } else {
        // Beyond 20 qubits, the zero pattern comes first, then every weight 1 to 4 pattern in
        // lexicographic order. The cap is raised to at least 1, so the zero pattern is present
        // even when max_entries is 0.
        patterns.push_back(std::vector<uint8_t>(n, 0));
        std::vector<uint64_t> idx;
        auto rec = [&](auto&& self, uint64_t from, int left) -> void {
            if (left == 0) {
                // The cap is checked only at complete patterns, so the recursion still walks the
                // rest of the tree once it is reached but adds nothing.
                if (patterns.size() >= std::max<uint64_t>(max_entries, 1)) return;
                std::vector<uint8_t> p(n, 0);
                for (auto q : idx) p[q] = 1;
                patterns.push_back(p);
                return;
            }
            for (uint64_t q = from; q < n; ++q) {
                idx.push_back(q);
                self(self, q + 1, left - 1);
                idx.pop_back();
            }
        };
        for (int w = 1; w <= 4; ++w) rec(rec, 0, w);
    }
    std::vector<std::vector<uint8_t>> syndromes;
    for (const auto& p : patterns) {
        auto s = error_pattern_syndrome(core, p);
        // The stored value is the fallback's correction for the syndrome, not the pattern.
        // Patterns sharing a syndrome therefore all carry the same value.
        lookup_table_insert(core, s, lookup_fallback_decode(core, s));
        syndromes.push_back(s);
    }
    // Repeated syndromes are kept so the caller can count the distinct ones.
    return syndromes;
}

TEST(BuildTable, MatchesPatternByPatternBuild) {
    std::mt19937_64 rng(11);
    struct Shape {
        uint32_t n_checks, n_extra;
        uint64_t max_entries;
    };
    // Up to 20 qubits in counting order, beyond in weight order; 70 and 80
    // checks take byte keys.
    const std::vector<Shape> shapes = {
        {1, 0, 100}, {3, 2, 100}, {6, 6, 5000}, {9, 7, 700}, {12, 8, 3000},
        {10, 12, 0}, {10, 12, 1}, {10, 12, 400}, {70, 5, 3000}, {80, 10, 800},
    };
    for (const auto& sh : shapes) {
        for (int rep = 0; rep < 3; ++rep) {
            CheckLists checks = random_code(rng, sh.n_checks, sh.n_extra);
            // Two separate cores from one code, one filled by `lookup_build_table` and one by
            // `naive_build`, so neither sees the other's entries.
            auto fast = build_lookup_table_decoder(checks, std::nullopt);
            auto slow = build_lookup_table_decoder(checks, std::nullopt);
            ASSERT_TRUE(fast.ok() && slow.ok());
            lookup_build_table(*fast, sh.max_entries);
            auto syndromes = naive_build(*slow, sh.max_entries);
            std::set<std::string> distinct;
            for (const auto& s : syndromes) distinct.insert(std::string(s.begin(), s.end()));
            ASSERT_EQ(fast->table_size(), slow->table_size());
            // The table holds each distinct syndrome once, whatever number of patterns produced
            // it.
            EXPECT_EQ(fast->table_size(), distinct.size());
            for (const auto& s : syndromes)
                EXPECT_EQ(lookup_decode(*fast, s), lookup_decode(*slow, s));
        }
    }
}

TEST(BuildTable, CountsAtTheOrderBoundary) {
    auto chain = [](uint32_t n) {
        CheckLists c;
        for (uint32_t i = 0; i + 1 < n; ++i) c.push_back({i, i + 1});
        return c;
    };
    struct Case {
        uint32_t n_qubits;
        uint64_t max_entries;
        uint64_t size;
    };
    // A chain of n qubits has n-1 independent checks: 2^(n-1) syndromes in all,
    // and the weight-1 patterns on qubits 1..n-2 repeat no syndrome of another.
    const std::vector<Case> cases = {
        {20, 0, 0}, {21, 0, 1}, {21, 1, 1}, {21, 2, 2}, {21, 22, 22},
        {3, 100, 4}, {3, 3, 3}, {10, 1024, 512}, {10, uint64_t(-1), 512},
    };
    // For example, 3 qubits with cap 3 take patterns 000, 100 and 010. Their syndromes 00, 10 and
    // 11 are distinct, so 3 entries. Cap 100 takes all 8 patterns but only 4 syndromes exist.
    for (const auto& c : cases) {
        auto core = build_lookup_table_decoder(chain(c.n_qubits), std::nullopt);
        ASSERT_TRUE(core.ok());
        lookup_build_table(*core, c.max_entries);
        EXPECT_EQ(core->table_size(), c.size) << c.n_qubits << " " << c.max_entries;
        // Building again with the same cap finds only syndromes already stored.
        lookup_build_table(*core, c.max_entries);  // repeated calls add nothing new
        EXPECT_EQ(core->table_size(), c.size);
    }
}

TEST(Decode, AnswersUnchangedByTableAndEqualToUnionFind) {
    std::mt19937_64 rng(5);
    const std::vector<std::pair<uint32_t, uint32_t>> shapes = {{5, 3}, {9, 5}, {12, 7}, {70, 10}, {90, 20}};
    for (auto [nc, extra] : shapes) {
        CheckLists checks = random_code(rng, nc, extra);
        auto core = build_lookup_table_decoder(checks, std::nullopt);
        ASSERT_TRUE(core.ok());
        // The plain union-find decoder on the same checks is the reference every answer must
        // equal.
        auto graph = new_uf_decoder(checks, std::nullopt);
        ASSERT_TRUE(graph.ok());
        std::vector<std::vector<uint8_t>> shots;
        for (int i = 0; i < 200; ++i) {
            std::vector<uint8_t> s(core->n_checks);
            for (auto& b : s) b = (rng() % 5 == 0);
            shots.push_back(s);
        }
        // Syndromes of low-weight errors so that the table is hit too.
        for (int i = 0; i < 200; ++i) {
            std::vector<uint8_t> p(core->n_qubits, 0);
            p[rng() % p.size()] = 1;
            // The second flip may hit the same qubit and cancel, so each pattern has weight 0 or
            // 2.
            p[rng() % p.size()] ^= 1;
            shots.push_back(error_pattern_syndrome(*core, p));
        }
        std::vector<std::vector<uint8_t>> before;
        for (const auto& s : shots) {
            // Taken while the table is still empty, so each answer comes from the fallback alone.
            before.push_back(lookup_decode(*core, s));
            EXPECT_EQ(before.back(), uf_decode(*graph, s));
        }
        lookup_build_table(*core, 3000);
        EXPECT_GT(core->table_size(), 0u);
        // Concatenates the shots, n_checks bytes each, as the batch call reads them.
        std::vector<uint8_t> flat;
        for (size_t i = 0; i < shots.size(); ++i) {
            EXPECT_EQ(lookup_decode(*core, shots[i]), before[i]);
            flat.insert(flat.end(), shots[i].begin(), shots[i].end());
        }
        // The batch returns n_qubits bytes per shot, with shot i at offset i * n_qubits.
        auto batch = lookup_decode_batch(*core, flat, shots.size());
        for (size_t i = 0; i < shots.size(); ++i)
            EXPECT_TRUE(std::equal(before[i].begin(), before[i].end(), batch.begin() + i * core->n_qubits));
    }
}

TEST(Decode, ByteValuesOtherThanOneAndLengths) {
    // Bit keys read "exactly 1"; the fallback reads bit 0, so byte 3 hits the
    // zero syndrome's entry once the table holds it.
    auto small = build_lookup_table_decoder({{0, 1}, {1, 2}}, std::nullopt);
    ASSERT_TRUE(small.ok());
    const std::vector<uint8_t> three = {3, 0};
    // The fallback reads bit 0 of 3 as a defect on check 0. Qubit 0 sits only in check 0, so the
    // answer flips qubit 0.
    EXPECT_EQ(lookup_decode(*small, three), (std::vector<uint8_t>{1, 0, 0}));  // fallback: as {1, 0}
    lookup_build_table(*small, 1);  // only the zero pattern
    EXPECT_EQ(small->table_size(), 1u);
    // Byte 3 is not exactly 1, so its bit key is 0 and it hits the zero syndrome's entry, which
    // corrects nothing. The fallback alone still answers {1,0,0}.
    EXPECT_EQ(lookup_decode(*small, three), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(lookup_fallback_decode(*small, three), (std::vector<uint8_t>{1, 0, 0}));

    // Byte keys compare whole bytes: byte 3 misses every stored key.
    CheckLists rep;
    for (uint32_t i = 0; i < 70; ++i) rep.push_back({i, i + 1});
    auto big = build_lookup_table_decoder(rep, std::nullopt);
    ASSERT_TRUE(big.ok());
    // 70 checks use byte keys, so the leading 3 matches no stored key. The fallback again reads
    // bit 0 and flips qubit 0.
    lookup_build_table(*big, 100);
    std::vector<uint8_t> s(70, 0);
    s[0] = 3;
    std::vector<uint8_t> want(71, 0);
    want[0] = 1;
    EXPECT_EQ(lookup_decode(*big, s), want);

    // Wrong lengths give zeros; extra qubits are never corrected.
    auto wide = build_lookup_table_decoder({{0, 1}, {1, 2}}, 6);
    ASSERT_TRUE(wide.ok());
    lookup_build_table(*wide, 64);
    // Six qubits are at most 20, so the cap of 64 covers all 2^6 patterns. Only qubits 0 to 2
    // touch the two checks, giving 2^2 = 4 syndromes.
    EXPECT_EQ(wide->table_size(), 4u);
    EXPECT_EQ(lookup_decode(*wide, std::vector<uint8_t>{1}), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(lookup_fallback_decode(*wide, std::vector<uint8_t>{1, 0, 0}), std::vector<uint8_t>(6, 0));
    // Both checks fire, and qubit 1 is the only qubit in both.
    EXPECT_EQ(lookup_decode(*wide, std::vector<uint8_t>{1, 1}), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0}));
    // A batch whose data runs short: the missing shots are zero.
    auto batch = lookup_decode_batch(*wide, std::vector<uint8_t>{1, 1, 0, 1, 1}, 3);
    // Shot 0 {1,1} flips qubit 1, and shot 1 {0,1} flips qubit 2, the only other member of check
    // 1. Shot 2 has just one of its two bytes, so its six bytes stay 0.
    EXPECT_EQ(batch, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // UINT64_MAX shots of six bytes overflow the output size, and the call throws
    // `std::bad_alloc`.
    EXPECT_THROW(lookup_decode_batch(*wide, {}, UINT64_MAX), std::bad_alloc);
}

}  // namespace
}  // namespace velmor
