// UTF-8 shared by every subsystem: strict validation, lossy repair, encoding,
// the Unicode White_Space test, and reading environment variables as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Replaces every ill-formed sequence by U+FFFD, one per maximal invalid
// subpart (as a lossy decoder does); valid text is returned unchanged.
std::string repair_utf8(std::string bytes);

// Appends the UTF-8 form of a scalar value (below U+110000).
void append_utf8(std::string& out, char32_t cp);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Whether valid UTF-8 text is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

// Removes White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// The variable's value when it is set and valid UTF-8.  The view points into
// the environment (so a secret is never copied here): copy it before the
// environment may change.
std::optional<std::string_view> env_utf8(const char* name);

}  // namespace velmor
