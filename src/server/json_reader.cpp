/*
 * Parses JSON text into Json by recursive descent over a string view, with a cursor i_ and a
 * stored error text. read_value dispatches on the next character to the object, array, string,
 * literal and number readers, which advance the cursor or fail. Each failure records a message
 * with a line and column and returns false up the call chain. parse_json reads one value and
 * rejects anything but whitespace after it. Small helpers describe a value's kind for messages,
 * read non-negative integers and dump compactly or indented.
 */
#include "server/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/utf8.h"

namespace velmor::server {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// Only the four JSON whitespace characters are skipped.
void JsonReader::skip_ws() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++i_;
    }
}

bool JsonReader::fail_at(std::string_view what, size_t consumed) {
    size_t line = 1, line_start = 0;
    for (size_t k = 0; k < consumed && k < s_.size(); ++k) {
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    error_ = std::string(what) + " at line " + std::to_string(line) + " column " +
             std::to_string(consumed - std::min(consumed, line_start));
    return false;
}

// Counts the current character as consumed, so the column points at it; at the end it points past
// the last byte.
bool JsonReader::fail(std::string_view what) { return fail_at(what, at_end() ? s_.size() : i_ + 1); }
// Counts only what was read, so the column points at the last byte of the rejected token.
bool JsonReader::fail_after(std::string_view what) { return fail_at(what, i_); }

bool JsonReader::read_value(Json& out, size_t depth) {
    skip_ws();
    switch (peek()) {
        case -1:
            return fail("EOF while parsing a value");
        case '{': {
            // Depth is checked before entering a container; each nested object or array adds one.
            if (depth >= kMaxJsonDepth) return fail("recursion limit exceeded");
            advance();
            out = Json::object();
            return read_members('}', [&] {
                std::string key;
                Json member;
                if (!read_key(key) || !read_value(member, depth + 1)) return false;
                // A repeated key keeps its last value, because assignment overwrites the earlier
                // one.
                out[key] = std::move(member);  // a repeated key keeps its last value
                return true;
            });
        }
        case '[': {
            if (depth >= kMaxJsonDepth) return fail("recursion limit exceeded");
            advance();
            out = Json::array();
            return read_members(']', [&] {
                Json element;
                if (!read_value(element, depth + 1)) return false;
                out.push_back(std::move(element));
                return true;
            });
        }
        case '"': {
            std::string s;
            if (!read_string(s)) return false;
            out = std::move(s);
            return true;
        }
        case 't':
            return read_literal("true", Json(true), out);
        case 'f':
            return read_literal("false", Json(false), out);
        case 'n':
            return read_literal("null", Json(nullptr), out);
        default:
            // Anything else, including a leading '+' or '.', is not a value.
            if (peek() == '-' || is_digit(peek())) return read_number(out);
            return fail("expected value");
    }
}

bool JsonReader::read_key(std::string& key) {
    skip_ws();
    if (peek() == -1) return fail("EOF while parsing an object");
    if (peek() != '"') return fail("key must be a string");
    if (!read_string(key)) return false;
    skip_ws();
    if (peek() == -1) return fail("EOF while parsing an object");
    if (peek() != ':') return fail("expected `:`");
    advance();
    return true;
}

bool JsonReader::read_literal(std::string_view word, Json value, Json& out) {
    for (char c : word) {
        if (peek() == -1) return fail("EOF while parsing a value");
        // peek gives an int, so the character is compared as unsigned char; a partial match such
        // as "tru" followed by 'x' fails at the 'x'.
        if (peek() != static_cast<unsigned char>(c)) return fail("expected ident");
        advance();
    }
    out = std::move(value);
    return true;
}

// Checks the number grammar only, advancing past it; integral ends true only when there is neither
// a fraction nor an exponent, so "1e2" counts as floating point.
bool JsonReader::scan_number(bool* integral) {
    if (peek() == '-') advance();
    if (!is_digit(peek())) return fail("invalid number");
    if (peek() == '0') {
        advance();
        // A leading zero may not be followed by a digit, so "01" is rejected.
        if (is_digit(peek())) return fail("invalid number");
    } else {
        while (is_digit(peek())) advance();
    }
    *integral = true;
    if (peek() == '.') {
        advance();
        if (!is_digit(peek())) return fail("invalid number");
        while (is_digit(peek())) advance();
        *integral = false;
    }
    if (peek() == 'e' || peek() == 'E') {
        advance();
        if (peek() == '+' || peek() == '-') advance();
        if (!is_digit(peek())) return fail("invalid number");
        while (is_digit(peek())) advance();
        *integral = false;
    }
    return true;
}

// Non-negative integers go to uint64_t and negative ones to int64_t; a value out of range for its
// type, or any fraction or exponent, is read as a double.
bool JsonReader::read_number(Json& out, bool any_magnitude) {
    const size_t start = i_;
    const bool negative = peek() == '-';
    bool integral;
    if (!scan_number(&integral)) return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral) {
        if (negative) {
            int64_t v;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) {
                out = v;
                return true;
            }
        } else {
            uint64_t v;
            auto r = std::from_chars(first, last, v);
            if (r.ec == std::errc() && r.ptr == last) {
                out = v;
                return true;
            }
        }
        // Integers beyond 64 bits are read as floating point.
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    // from_chars leaves d unspecified when out of range, so strtod supplies infinity for overflow
    // and a tiny or zero value for underflow.
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as a tiny or zero value; only overflow is a fault.
        d = std::strtod(std::string(first, last).c_str(), nullptr);
        // any_magnitude lets an overflowing number stand as infinity instead of failing.
        if (std::isinf(d) && !any_magnitude) return fail_after("number out of range");
    } else if (r.ec != std::errc() || r.ptr != last) {
        return fail_after("invalid number");
    }
    out = d;
    return true;
}

// Numbers are read with any magnitude, and number_text keeps their exact source text, so a caller
// can answer with the id exactly as sent; any other value leaves number_text empty.
bool JsonReader::read_id_value(Json& out, std::string& number_text, size_t depth) {
    number_text.clear();
    skip_ws();
    if (peek() != '-' && !is_digit(peek())) return read_value(out, depth);
    const size_t start = i_;
    if (!read_number(out, true)) return false;
    number_text.assign(s_.substr(start, i_ - start));
    return true;
}

bool JsonReader::read_hex4(uint32_t* out) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        int c = peek();
        if (c == -1) return fail("EOF while parsing a string");
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return fail("invalid escape");
        // Builds the value most significant digit first: "00e9" gives 0xE9.
        v = v * 16 + d;
        advance();
    }
    *out = v;
    return true;
}

bool JsonReader::read_escape(std::string& out) {
    int c = peek();
    if (c == -1) return fail("EOF while parsing a string");
    advance();
    switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': {
            uint32_t cp;
            if (!read_hex4(&cp)) return false;
            // A trailing surrogate may only follow a leading one.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_after("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (peek() != '\\') return fail_after("lone leading surrogate in hex escape");
                advance();
                if (peek() != 'u') return fail("unexpected end of hex escape");
                advance();
                uint32_t low;
                if (!read_hex4(&low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return fail_after("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            return true;
        }
        default:
            // Steps back onto the bad escape letter so the error column points at it.
            --i_;
            return fail("invalid escape");
    }
}

// Expects the cursor on the opening quote; out is cleared and filled with the decoded text.
bool JsonReader::read_string(std::string& out) {
    advance();  // the opening quote
    out.clear();
    for (;;) {
        // Copies runs of plain bytes in bulk up to the next quote, backslash or control byte;
        // bytes of 0x80 and above are copied as they are.
        size_t run = i_;
        while (run < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[run]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++run;
        }
        out.append(s_.substr(i_, run - i_));
        i_ = run;
        int c = peek();
        if (c == -1) return fail("EOF while parsing a string");
        if (c == '"') {
            advance();
            return true;
        }
        if (c == '\\') {
            advance();
            if (!read_escape(out)) return false;
            continue;
        }
        // A raw byte below 0x20 must be escaped inside a string.
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

Result<Json> parse_json(std::string_view text) {
    JsonReader r(text);
    Json v;
    if (!r.read_value(v, 0)) return fail(r.error());
    r.skip_ws();
    // Only whitespace may follow the value; anything else fails at its first character.
    if (!r.at_end()) {
        r.fail("trailing characters");
        return fail(r.error());
    }
    return v;
}

// Names a value's kind for error messages, showing numbers and booleans with their values.
std::string describe_json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + dump_compact(v) + "`";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

bool is_non_negative_integer(const Json& v) {
    if (v.is_number_unsigned()) return true;
    return v.is_number_integer() && v.get<int64_t>() >= 0;
}

// Meant to be called only after is_non_negative_integer holds, so the signed cast never sees a
// negative value.
uint64_t non_negative_integer_value(const Json& v) {
    return v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
}

// The replace handler writes invalid UTF-8 in strings as replacement characters instead of
// throwing.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_indented(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace velmor::server
