// Reports keep their keys in record order (nlohmann's ordered JSON); printed
// with two-space indentation, one member per line, floats in shortest
// round-trip form and non-finite floats as null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmor {

using ReportJson = nlohmann::ordered_json;

// Indented text; bytes that are not UTF-8 are written as U+FFFD instead of failing.
inline std::string pretty_report(const ReportJson& report) {
    return report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velmor
