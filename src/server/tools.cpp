#include "server/tools.h"

#include <string_view>
#include <utility>

#include "server/decode_tools.h"
#include "server/tool_catalogue.h"

namespace velmor::server {

Result<Json> call_tool(const std::string& name, const Json& arguments) {
    using Handler = Result<Json> (*)(const Json&);
    static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
        {"decode_syndrome", decode_syndrome_tool},
        {"batch_decode", batch_decode_tool},
        {"decode_hyperedge", decode_hyperedge_tool},
        {"decode_syndrome_blossom", decode_syndrome_blossom_tool},
        {"batch_decode_blossom", batch_decode_blossom_tool},
        {"decode_syndrome_cascade", decode_syndrome_cascade_tool},
    };
    for (const auto& [tool, handler] : kHandlers)
        if (name == tool) return handler(arguments);
    for (std::string_view tool : kToolNames)
        if (name == tool) return fail("Tool not available in this build: " + name);
    return fail("Unknown tool: " + name);
}

}  // namespace velmor::server
