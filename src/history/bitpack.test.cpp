#include "history/bitpack.h"

#include <deque>
#include <random>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PackSyndromeBits, WordBoundaries) {
    struct Case {
        Bytes bytes;
        uint64_t words;
        std::vector<uint64_t> expect;
    };
    Bytes ones64(64, 1);
    Bytes byte64(65, 0);
    byte64[64] = 1;
    Bytes mixed(130, 0);
    mixed[0] = 1;
    mixed[63] = 3;   // bit 0 set
    mixed[64] = 2;   // bit 0 clear
    mixed[127] = 255;
    mixed[129] = 1;
    const Case cases[] = {
        {{}, 2, {0, 0}},
        {ones64, 1, {~uint64_t{0}}},
        {byte64, 2, {0, 1}},
        {mixed, 3, {1 | (uint64_t{1} << 63), uint64_t{1} << 63, 2}},
        {{2, 3, 4, 5}, 1, {0b1010}},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> w(c.words, 0xdeadbeefdeadbeefULL);  // stale content must be cleared
        pack_syndrome_bits(w.data(), w.size(), c.bytes.data(), c.bytes.size());
        EXPECT_EQ(w, c.expect);
    }
}

TEST(PackSyndromeBits, RoundTripKeepsBitZero) {
    std::mt19937 rng(7);
    for (uint64_t n : {1u, 63u, 64u, 65u, 128u, 130u, 200u}) {
        Bytes row(n);
        for (auto& b : row) b = static_cast<uint8_t>(rng());
        std::vector<uint64_t> w(packed_word_count(n));
        pack_syndrome_bits(w.data(), w.size(), row.data(), n);
        // Bits past n in the last word stay clear.
        if (n % 64) {
            EXPECT_EQ(w.back() >> (n % 64), 0u);
        }
        Bytes back(n);
        unpack_syndrome_bits(w.data(), n, back.data());
        for (uint64_t j = 0; j < n; ++j) ASSERT_EQ(back[j], row[j] & 1) << n << " " << j;
    }
}

// The ring against a deque of unpacked rows, over random pushes and clears.
TEST(PackedRows, MatchesDequeOracle) {
    std::mt19937 rng(11);
    for (uint64_t cap : {1u, 2u, 3u, 7u}) {
        for (uint64_t bits : {1u, 64u, 130u}) {
            PackedRows ring(bits, cap);
            std::deque<Bytes> oracle;
            for (int step = 0; step < 60; ++step) {
                if (rng() % 17 == 0) {
                    ring.clear();
                    oracle.clear();
                    continue;
                }
                Bytes row(bits);
                for (auto& b : row) b = static_cast<uint8_t>(rng() % 4);
                // The write slot is the oldest row's once the ring is full.
                const uint64_t slot = ring.write_slot();
                ring.push(row);
                oracle.push_back(row);
                if (oracle.size() > cap) oracle.pop_front();
                ASSERT_EQ(ring.size(), oracle.size());
                const uint64_t* stored = ring.slot(slot);
                Bytes got(bits), want(bits), any(bits, 0);
                unpack_syndrome_bits(stored, bits, got.data());
                for (uint64_t j = 0; j < bits; ++j) want[j] = row[j] & 1;
                ASSERT_EQ(got, want);
                for (uint64_t i = 0; i < ring.size(); ++i) {
                    unpack_syndrome_bits(ring.row(i), bits, got.data());
                    for (uint64_t j = 0; j < bits; ++j) {
                        ASSERT_EQ(got[j], oracle[i][j] & 1);
                        any[j] |= oracle[i][j] & 1;
                    }
                }
                std::vector<uint64_t> acc(ring.words_per_row(), 0);
                ring.or_into(acc.data());
                unpack_syndrome_bits(acc.data(), bits, got.data());
                ASSERT_EQ(got, any);
            }
        }
    }
}

TEST(PackedRows, HugeCapacityCostsNothingUntilUsed) {
    PackedRows ring(130, UINT64_MAX);
    EXPECT_EQ(ring.size(), 0u);
    ring.push(Bytes(130, 1));
    EXPECT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring.write_slot(), 1u);
}

}  // namespace
}  // namespace velmor
