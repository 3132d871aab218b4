// Text formatting shared by the messages of every subsystem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

// Shortest round-trip decimal text of a double, never in exponent form:
// 1 -> "1", 0.1 -> "0.1", 1e21 -> "1000000000000000000000", NaN -> "NaN",
// infinities -> "inf" / "-inf".
std::string format_float(double x);
// The same for a 32-bit float (shortest text that round-trips as a float).
std::string format_float(float x);

// "[3, 7]"
std::string format_list(const std::vector<uint64_t>& values);

// Replace each "{}" in order with the given arguments.
std::string format_message(std::string_view pattern, const std::vector<std::string>& args);

// Quoted, escaped text as a debug view of a string shows it: "a\"b\n".
std::string debug_quote(std::string_view s);

}  // namespace velmor
