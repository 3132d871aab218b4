/*
 * Runs reproduces_syndrome over a table built on two checks. The cases cover reading the syndrome
 * byte whole or at its low bit, repeated qubits cancelling, qubits past the correction's end, and
 * both rules for a short syndrome.
 */
#include "core/syndrome_check.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ReproducesSyndrome, RulesForBytesAndShortSyndromes) {
    // Check 1 holds qubit 2 twice (it cancels) and qubit 9 past the correction.
    const CheckLists checks = {{0, 1}, {1, 2, 2, 9}};
    constexpr auto whole = SyndromeByte::whole, low = SyndromeByte::low_bit;
    constexpr auto zero = ShortSyndrome::reads_as_zero, never = ShortSyndrome::never_reproduced;
    struct Case {
        const char* name;
        Bytes correction, syndrome;
        SyndromeByte byte_rule;
        ShortSyndrome short_rule;
        bool reproduced;
    } cases[] = {
        {"exact", {1, 0, 0}, {1, 0}, whole, never, true},
        {"one check off", {1, 0, 0}, {1, 1}, whole, never, false},
        {"repeated qubit cancels", {0, 0, 1}, {0, 0}, whole, never, true},
        {"correction bytes read at bit 0", {3, 2, 0}, {1, 0}, whole, never, true},
        {"byte 3 never agrees as a whole", {1, 0, 0}, {3, 0}, whole, never, false},
        {"byte 3 agrees at bit 0", {1, 0, 0}, {3, 2}, low, never, true},
        {"short: missing byte reads 0", {0, 0, 1}, {0}, whole, zero, true},
        {"short: missing byte must be 0", {0, 1, 0}, {1}, whole, zero, false},
        {"short: never reproduced", {0, 0, 1}, {0}, whole, never, false},
        {"empty correction", {}, {0, 0}, whole, never, true},
    };
    // In the bit-0 case, correction {3, 2, 0} gives check 0 parity 1 ^ 0 = 1, and check 1 parity
    // 0, because qubit 2 cancels and qubit 9 lies past the end. In the short cases check 1 falls
    // past the one-byte syndrome.
    for (const auto& c : cases)
        EXPECT_EQ(reproduces_syndrome(checks, c.correction, c.syndrome, c.byte_rule, c.short_rule), c.reproduced)
            << c.name;
}

}  // namespace
}  // namespace velmor
