// The tool dispatcher behind `tools/call`.
#pragma once

#include <string>

#include "common/result.h"
#include "server/json_reader.h"

namespace velmor::server {

// Runs the named tool (names are case-sensitive): its JSON value, or the
// failure text ("Unknown tool: {name}" for a name that is no tool).
Result<Json> call_tool(const std::string& name, const Json& arguments);

}  // namespace velmor::server
