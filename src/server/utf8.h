// UTF-8 helpers for request lines: lossy repair and the Unicode White_Space test.
#pragma once

#include <string>
#include <string_view>

namespace velmor::server {

// Replaces every ill-formed sequence by U+FFFD, one per maximal invalid
// subpart (as a lossy decoder does); valid text is returned unchanged.
std::string repair_utf8(std::string bytes);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Whether valid UTF-8 text is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

// Removes White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace velmor::server
