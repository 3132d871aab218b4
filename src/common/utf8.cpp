/*
 * Validates, repairs, encodes and trims UTF-8. The private checker valid_sequence measures one
 * sequence at a time and, when the sequence is ill-formed, reports how many bytes to skip.
 * is_valid_utf8 and repair_utf8 both walk the text with it, so they agree on what counts as valid.
 * The trimming functions instead assume valid text: they find each sequence by its lead byte and
 * decode it to test against the White_Space list.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstdlib>

namespace velmor {
namespace {

// Length of the well-formed sequence at s[i] (1-4), or 0 with `bad` set to the
// length of the maximal subpart to replace (at least 1).
size_t valid_sequence(std::string_view s, size_t i, size_t* bad) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out as leads because they could only start overlong two-byte forms. Like
    // F5 to FF and bare continuation bytes, they fall to the else branch and count as one bad
    // byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // E0 with a second byte below A0 would be an overlong three-byte form. F0 below 90 is
        // likewise overlong for four bytes, and F4 above 8F would exceed U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        *bad = 1;
        return 0;
    }
    size_t k = 1;
    for (; k < need; ++k) {
        // A sequence cut off by the end of the text stops here, so bad counts the lead plus the
        // continuations seen. For example, E2 82 at the end gives bad 2 and one replacement.
        if (i + k >= s.size()) break;
        uint8_t b = byte(i + k);
        uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (k == need) return need;
    *bad = k;
    return 0;
}

// Decodes the code point of a well-formed sequence of length n at s[i].
char32_t decode_at(std::string_view s, size_t i, size_t n) {
    auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// Length of the UTF-8 sequence that starts with lead byte b (valid text).
size_t sequence_length(uint8_t b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t i = 0, bad = 0;
    while (i < s.size()) {
        size_t n = valid_sequence(s, i, &bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repair_utf8(std::string bytes) {
    std::string_view s(bytes);
    size_t i = 0, bad = 0;
    while (i < s.size()) {
        size_t n = valid_sequence(s, i, &bad);
        if (n == 0) break;
        i += n;
    }
    // bytes was taken by value, so valid input is returned without building a second string.
    if (i == s.size()) return bytes;  // the common case: nothing to repair
    std::string out(s.substr(0, i));
    while (i < s.size()) {
        size_t n = valid_sequence(s, i, &bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // Skipping bad bytes, which is at least 1, guarantees progress and makes each maximal
            // invalid subpart one U+FFFD.
            i += bad;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string_view trim_white_space(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = sequence_length(static_cast<uint8_t>(s[b]));
        // A lead whose sequence would run past the end stops the trim instead of reading out of
        // range.
        if (b + n > s.size() || !is_unicode_white_space(decode_at(s, b, n))) break;
        b += n;
    }
    size_t e = s.size();
    while (e > b) {
        size_t start = e - 1;
        while (start > b && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
        size_t n = e - start;
        // A run whose length disagrees with its lead byte stops the trim. For text ending c, E2 80
        // 83, newline: the newline has n 1, then E2 80 83 has n 3 and decodes to U+2003; both are
        // white space, and c ends the loop.
        if (n != sequence_length(static_cast<uint8_t>(s[start])) || !is_unicode_white_space(decode_at(s, start, n)))
            break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::optional<std::string_view> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    // The value is checked up to its terminating NUL; invalid bytes give nullopt rather than a
    // repaired copy.
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string_view(v);
}

}  // namespace velmor
