/*
 * Formats numbers and strings for messages: format_impl turns NaN, infinities and zeros into fixed
 * words, and otherwise asks std::to_chars for the shortest round-trip scientific text, which
 * positional then rewrites by moving the decimal point within the digit string. format_list joins
 * integers between brackets, format_message fills placeholders in order, and debug_quote wraps
 * text in quotes with escapes.
 */
#include "common/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmor {
namespace {

// Expand the shortest scientific form "d.ddde±X" into positional notation.
std::string positional(const char* sci, size_t len) {
    std::string s(sci, len);
    bool neg = false;
    if (!s.empty() && s[0] == '-') {
        neg = true;
        s.erase(0, 1);
    }
    auto epos = s.find('e');
    std::string mant = s.substr(0, epos);
    int exp = epos == std::string::npos ? 0 : std::stoi(s.substr(epos + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    // The mantissa has one digit before its point, so the point sits exp+1 digits in: for
    // "1.2345e+02", digits "12345" and point 3 give "123.45"; for "1e-07", point -6 gives
    // "0.0000001"; for "1e+21", point 22 pads twenty-one zeros.
    int point = 1 + exp;  // position of the decimal point within digits
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
    }
    return neg ? "-" + out : out;
}

template <class F>
std::string format_impl(F x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // Zeros are handled here so that the sign survives, since -0.0 compares equal to 0 and only
    // signbit tells them apart.
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    return positional(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

std::string format_float(double x) { return format_impl(x); }
std::string format_float(float x) { return format_impl(x); }

std::string format_list(const std::vector<uint64_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

std::string format_message(std::string_view pattern, const std::vector<std::string>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A "{}" with no argument left, or a lone "{", is copied through unchanged.
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < args.size()) {
            out += args[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char b[12];
                    std::snprintf(b, sizeof b, "\\u{%x}", c);
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace velmor
