/*
 * Finds the catalogue row whose name equals the requested one and runs its handler, or fails.
 */
#include "server/tools.h"

#include "server/tool_catalogue.h"

namespace velmor::server {

Result<Json> call_tool(const std::string& name, const Json& arguments) {
    for (const ToolRow& row : tool_rows())
        if (name == row.name) return row.handler(arguments);
    return fail("Unknown tool: " + name);
}

}  // namespace velmor::server
