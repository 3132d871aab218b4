// Reports as pretty-printed JSON with their keys in record order: two-space
// indentation, one member per line, floats in shortest round-trip form
// (always with a point or an exponent), non-finite floats as null.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmor {

using ReportValue = std::variant<std::string, uint64_t, double, std::vector<double>>;
using ReportFields = std::vector<std::pair<std::string, ReportValue>>;

// "0.0", "0.01", "1e-7", "null" for NaN and infinities.
std::string json_float(double x);
// A JSON string literal.
std::string json_string(const std::string& s);

std::string pretty_report(const ReportFields& fields);
// An array of records, each printed as by pretty_report one level deeper.
std::string pretty_report_array(const std::vector<ReportFields>& rows);

}  // namespace velmor
