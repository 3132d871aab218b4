// The 13 tools, one row each: name, description, input schema and handler.
// `tools/list` and `tools/call` both read this table.
#pragma once

#include <span>
#include <string_view>

#include "common/result.h"
#include "server/json_reader.h"

namespace velmor::server {

struct ToolRow {
    std::string_view name;
    const char* description;
    Json (*input_schema)();
    Result<Json> (*handler)(const Json& arguments);
};

// The rows in catalogue order.
std::span<const ToolRow> tool_rows();

// {"tools": [13 descriptors]}, built afresh from constants.
Json list_tools();

}  // namespace velmor::server
