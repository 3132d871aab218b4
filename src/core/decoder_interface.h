// The decoding interface where decoders are composed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmor {

// Implementations may be used from several threads at once.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Syndrome to a new correction.
    virtual std::vector<uint8_t> decode(std::span<const uint8_t> syndrome) const = 0;
    // Syndrome into a caller buffer.
    virtual void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const = 0;
};

}  // namespace velmor
