// "Does this correction reproduce the syndrome?", the one check every decoder
// that verifies its answer makes.  The decoders differ in how they read a
// syndrome byte and a short syndrome, so both rules are explicit arguments.
#pragma once

#include <cstdint>
#include <span>

#include "core/check_lists.h"

namespace velmor {

// How a check's parity is compared with its syndrome byte.
enum class SyndromeByte {
    whole,    // the whole byte: a byte other than 0 or 1 never agrees
    low_bit,  // bit 0 only
};

// What a check past the end of a short syndrome is compared with.
enum class ShortSyndrome {
    reads_as_zero,     // the missing byte is 0
    never_reproduced,  // the missing byte agrees with no parity
};

// Whether, for every check c < n_checks, the XOR of the correction's bit 0
// over the qubits of row(c) (any range of qubit indices) equals syndrome byte
// c under the two rules.  Qubits past the correction's end count as 0; a
// repeated qubit cancels.
template <class RowOf>
bool reproduces_syndrome(uint64_t n_checks, RowOf row, std::span<const uint8_t> correction,
                         std::span<const uint8_t> syndrome, SyndromeByte byte_rule, ShortSyndrome short_rule) {
    for (uint64_t c = 0; c < n_checks; ++c) {
        uint8_t parity = 0;
        for (uint32_t q : row(c))
            if (q < correction.size()) parity ^= correction[q] & 1;
        if (c >= syndrome.size()) {
            if (short_rule == ShortSyndrome::never_reproduced || parity != 0) return false;
            continue;
        }
        const uint8_t s = byte_rule == SyndromeByte::low_bit ? syndrome[c] & 1 : syndrome[c];
        if (parity != s) return false;
    }
    return true;
}

inline bool reproduces_syndrome(const CheckLists& checks, std::span<const uint8_t> correction,
                                std::span<const uint8_t> syndrome, SyndromeByte byte_rule,
                                ShortSyndrome short_rule) {
    return reproduces_syndrome(
        checks.size(), [&](uint64_t c) -> const Check& { return checks[c]; }, correction, syndrome, byte_rule,
        short_rule);
}

}  // namespace velmor
