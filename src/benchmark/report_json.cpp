/*
 * Prints reports of ordered key/value fields as indented JSON by hand. json_float and json_string
 * format scalars, append_value picks the format from the field's variant type, and append_object,
 * pretty_report and pretty_report_array lay out objects with two-space indentation and one member
 * per line. The indent string is passed down, so an array nested in an object closes at that
 * object's member depth.
 */
#include "benchmark/report_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace velmor {

// JSON has no NaN or infinity, so non-finite values print as null; to_chars with no format gives
// the shortest form that reads back as the same double.
std::string json_float(double x) {
    if (!std::isfinite(x)) return "null";
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    std::string s(buf, end);
    // The exponent without sign padding ("1e-07" -> "1e-7"), and a whole
    // number still reads as a float.
    const size_t e = s.find('e');
    if (e != std::string::npos) {
        // For "1e-07" this gives mantissa "1" and exponent "-07": the sign is kept, the leading
        // zero is skipped, and the result is "1e-7"; "1e+20" becomes "1e20". The i + 1 bound
        // always keeps the last digit.
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        size_t i = (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) ? 1 : 0;
        while (i + 1 < exp.size() && exp[i] == '0') ++i;
        return mant + "e" + (neg ? "-" : "") + exp.substr(i);
    }
    // "5" becomes "5.0"; values in exponent form have already returned and get no ".0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

namespace {

void append_value(std::string& out, const ReportValue& v, const std::string& indent) {
    struct Visitor {
        std::string& out;
        const std::string& indent;
        void operator()(const std::string& s) { out += json_string(s); }
        void operator()(uint64_t u) { out += std::to_string(u); }
        void operator()(double d) { out += json_float(d); }
        // An empty array prints as [] on one line; otherwise each element goes on its own line,
        // two spaces deeper than the member that holds it.
        void operator()(const std::vector<double>& a) {
            if (a.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (size_t i = 0; i < a.size(); ++i) {
                out += indent + "  " + json_float(a[i]);
                out += i + 1 < a.size() ? ",\n" : "\n";
            }
            out += indent + "]";
        }
    };
    std::visit(Visitor{out, indent}, v);
}

void append_object(std::string& out, const ReportFields& fields, const std::string& indent) {
    if (fields.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    const std::string inner = indent + "  ";
    for (size_t i = 0; i < fields.size(); ++i) {
        out += inner + json_string(fields[i].first) + ": ";
        append_value(out, fields[i].second, inner);
        out += i + 1 < fields.size() ? ",\n" : "\n";
    }
    out += indent + "}";
}

}  // namespace

std::string pretty_report(const ReportFields& fields) {
    std::string out;
    append_object(out, fields, "");
    return out;
}

// Each object starts after two spaces, and its members are indented four.
std::string pretty_report_array(const std::vector<ReportFields>& rows) {
    if (rows.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        out += "  ";
        append_object(out, rows[i], "  ");
        out += i + 1 < rows.size() ? ",\n" : "\n";
    }
    return out + "]";
}

}  // namespace velmor
