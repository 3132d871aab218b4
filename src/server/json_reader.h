// A strict JSON reader into nlohmann::json values.  Unlike the library's own
// parser it bounds the nesting depth (serialising and destroying values
// recurse, so an unbounded depth would overflow the stack), lets the request
// reader see object members one by one (to detect repeated keys, which the
// value type would silently merge), and words its faults with the line and
// column where reading stopped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmor::server {

using Json = nlohmann::json;

// Deepest accepted nesting of arrays and objects; the outermost counts as 1.
inline constexpr size_t kMaxJsonDepth = 128;

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    // Skips JSON white space (blank, tab, line feed, carriage return).
    void skip_ws();
    // The next byte without consuming it, or -1 at the end of the text.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    void advance() { ++i_; }
    bool at_end() const { return i_ >= s_.size(); }

    // One value after optional white space; `depth` is the number of arrays
    // and objects already open around it.  False with the fault recorded.
    bool read_value(Json& out, size_t depth);
    // One value like read_value(), except that a number also gives its source
    // text and may lie beyond a double's range (it then reads as an infinity):
    // a JSON-RPC id is echoed as sent, never through its value.
    bool read_id_value(Json& out, std::string& number_text, size_t depth);
    // A string at the current position (which must hold the opening quote).
    bool read_string(std::string& out);
    // The `"key":` of an object member, after optional white space.
    bool read_key(std::string& key);

    // The members of an array (close = ']') or object (close = '}') after
    // its opening bracket, through the closing one: member() reads one;
    // separators, a trailing comma and the end are handled here.
    template <class Member>
    bool read_members(char close, Member&& member) {
        const bool object = close == '}';
        skip_ws();
        if (peek() == close) {
            advance();
            return true;
        }
        for (;;) {
            if (!member()) return false;
            skip_ws();
            int c = peek();
            if (c == ',') {
                advance();
                skip_ws();
                if (peek() == close) return fail("trailing comma");
                continue;
            }
            if (c == close) {
                advance();
                return true;
            }
            if (c == -1) return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
            return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
    }

    // Records a fault at the current position; the offending byte, when
    // there is one, counts as read.  Always returns false.
    bool fail(std::string_view what);
    // Records a fault after the bytes read so far.  Always returns false.
    bool fail_after(std::string_view what);
    // "{what} at line {l} column {c}".
    const std::string& error() const { return error_; }

private:
    bool read_number(Json& out, bool any_magnitude = false);
    // Moves over one number of the JSON grammar; false with the fault recorded.
    bool scan_number(bool* integral);
    bool read_literal(std::string_view word, Json value, Json& out);
    bool read_escape(std::string& out);
    bool read_hex4(uint32_t* out);
    bool fail_at(std::string_view what, size_t consumed);

    std::string_view s_;
    size_t i_ = 0;
    std::string error_;
};

// A whole text holding exactly one JSON value (white space around it allowed).
Result<Json> parse_json(std::string_view text);

// How a fault text names the kind of a value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string", "sequence", "map".
std::string describe_json_kind(const Json& value);

// A whole number from 0 to 2^64 - 1 written without fraction or exponent.
bool is_non_negative_integer(const Json& value);
uint64_t non_negative_integer_value(const Json& value);  // requires is_non_negative_integer

// Compact and indented output that never throws on text that is not valid
// UTF-8 (such bytes are written as U+FFFD).
std::string dump_compact(const Json& value);
std::string dump_indented(const Json& value);

}  // namespace velmor::server
