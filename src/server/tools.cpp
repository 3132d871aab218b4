#include "server/tools.h"

#include "server/tool_catalogue.h"

namespace velmor::server {

Result<Json> call_tool(const std::string& name, const Json& arguments) {
    for (std::string_view tool : kToolNames)
        if (name == tool) return fail("Tool not available in this build: " + name);
    return fail("Unknown tool: " + name);
}

}  // namespace velmor::server
