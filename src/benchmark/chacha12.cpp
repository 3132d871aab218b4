/*
 * Produces a ChaCha keystream with 12 rounds and hands it out as 64-bit draws. keystream_words
 * builds the 16-word input from constants, key, counter and a zero nonce, then adds the input back
 * after the rounds. refill stores block counter_ in buffer_ and advances the counter. next_u64
 * takes two words per draw and refills once index_ reaches 16. block serialises any block
 * little-endian without touching the draw state.
 */
#include "benchmark/chacha12.h"

namespace velmor {

namespace {

constexpr std::array<uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

// Shifts here are 7 to 16, so neither shift is ever 32 or 0.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void quarter(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

std::array<uint32_t, 16> keystream_words(const std::array<uint32_t, 8>& key, uint64_t counter) {
    std::array<uint32_t, 16> in{};
    for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
    in[12] = static_cast<uint32_t>(counter);
    in[13] = static_cast<uint32_t>(counter >> 32);
    in[14] = 0;  // nonce
    in[15] = 0;
    std::array<uint32_t, 16> x = in;
    // Each pass is a column round then a diagonal round, so six passes make 12 rounds.
    for (int round = 0; round < 12; round += 2) {
        quarter(x, 0, 4, 8, 12);
        quarter(x, 1, 5, 9, 13);
        quarter(x, 2, 6, 10, 14);
        quarter(x, 3, 7, 11, 15);
        quarter(x, 0, 5, 10, 15);
        quarter(x, 1, 6, 11, 12);
        quarter(x, 2, 7, 8, 13);
        quarter(x, 3, 4, 9, 14);
    }
    // Adding the input back means the rounds cannot be run backwards from the output to the key.
    for (int i = 0; i < 16; ++i) x[i] += in[i];
    return x;
}

}  // namespace

ChaCha12::ChaCha12(const std::array<uint8_t, 32>& key) {
    // Byte 4i is the low byte of word i.
    for (int i = 0; i < 8; ++i)
        key_[i] = static_cast<uint32_t>(key[4 * i]) | static_cast<uint32_t>(key[4 * i + 1]) << 8 |
                  static_cast<uint32_t>(key[4 * i + 2]) << 16 | static_cast<uint32_t>(key[4 * i + 3]) << 24;
}

void ChaCha12::refill() {
    buffer_ = keystream_words(key_, counter_);
    ++counter_;
    index_ = 0;
}

uint64_t ChaCha12::next_u64() {
    if (index_ >= 16) refill();
    // The low word comes first, so a draw is eight bytes read little-endian.
    const uint64_t v = static_cast<uint64_t>(buffer_[index_]) | static_cast<uint64_t>(buffer_[index_ + 1]) << 32;
    index_ += 2;
    ++draws_;
    return v;
}

std::array<uint8_t, 64> ChaCha12::block(uint64_t counter) const {
    const auto words = keystream_words(key_, counter);
    std::array<uint8_t, 64> out{};
    for (int i = 0; i < 16; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    return out;
}

}  // namespace velmor
