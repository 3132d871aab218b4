/*
 * Table test of validate_check_lists covering the order of its error messages and the returned
 * qubit count.
 */
#include "core/check_lists.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Case 3 shows the empty-check rule beats the UINT32_MAX rule. The reordered case shows the
// message reports the largest index. {3, 3} shows repeats are accepted.
TEST(CheckLists, ValidationOrderAndQubitCount) {
    struct Case {
        CheckLists checks;
        std::optional<uint64_t> n_qubits;
        const char* error;  // nullptr: accepted
        uint64_t count;
    } cases[] = {
        {{}, std::nullopt, "check_to_qubits must be non-empty", 0},
        {{{0, 1}, {}}, std::nullopt, "All checks must be non-empty", 0},
        {{{}, {UINT32_MAX}}, std::nullopt, "All checks must be non-empty", 0},
        {{{0, UINT32_MAX}}, std::nullopt, "Invalid qubit index (u32::MAX)", 0},
        {{{0, 7}, {7, 2}}, 5, "Qubit index 7 >= n_qubits 5", 0},
        {{{7, 2}, {0, 7}}, 5, "Qubit index 7 >= n_qubits 5", 0},
        {{{0, 7}, {7, 2}}, std::nullopt, nullptr, 8},
        {{{0, 7}, {7, 2}}, 12, nullptr, 12},
        {{{3, 3}}, std::nullopt, nullptr, 4},
    };
    for (const auto& c : cases) {
        auto r = validate_check_lists(c.checks, c.n_qubits);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r.value(), c.count);
        }
    }
}

}  // namespace
}  // namespace velmor
