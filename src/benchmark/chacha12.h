// ChaCha with 12 rounds as a stream of 64-bit draws: the original layout
// (constants, a 32-byte key as eight little-endian words, a 64-bit block
// counter from 0, a 64-bit nonce of zero).  A draw is the next 8 keystream
// bytes read as a little-endian u64; 64-byte blocks hold exactly eight
// draws, so no draw straddles two blocks.
#pragma once

#include <array>
#include <cstdint>

namespace velmor {

class ChaCha12 {
public:
    explicit ChaCha12(const std::array<uint8_t, 32>& key);

    uint64_t next_u64();
    // Keystream block `counter` (64 bytes), independent of the draw position.
    std::array<uint8_t, 64> block(uint64_t counter) const;
    // Draws made so far.
    uint64_t draws() const { return draws_; }

private:
    void refill();

    std::array<uint32_t, 8> key_;
    std::array<uint32_t, 16> buffer_{};
    uint64_t counter_ = 0;  // next block to generate
    uint32_t index_ = 16;   // next word of buffer_
    uint64_t draws_ = 0;
};

}  // namespace velmor
