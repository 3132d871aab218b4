/*
 * Checks that format_float gives positional shortest text for ordinary, tiny, huge and special
 * values, and that lists, placeholders and quoting render as expected.
 */
#include "common/fmt.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(FormatFloat, ShortestPositional) {
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {1.0, "1"},     {0.1, "0.1"},   {-2.5, "-2.5"},       {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},            {123456.789, "123456.789"},
        {std::nan(""), "NaN"},          {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"}, {0.0, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.x), c.text) << c.text;
    // The float overload must give the shortest text for the float itself, not the longer digits
    // of its widening to double.
    EXPECT_EQ(format_float(0.1f), "0.1");
}

TEST(FormatMessage, PlaceholdersAndLists) {
    EXPECT_EQ(format_message("Qubit index {} >= n_qubits {}", {"7", "5"}), "Qubit index 7 >= n_qubits 5");
    EXPECT_EQ(format_list({3, 7}), "[3, 7]");
    EXPECT_EQ(debug_quote("a\"b\n"), "\"a\\\"b\\n\"");
}

}  // namespace
}  // namespace velmor
