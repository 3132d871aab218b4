#include "server/tools.h"

#include <string_view>
#include <utility>

#include "server/decode_tools.h"
#include "server/diagnostic_tools.h"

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
        {"benchmark_decoder", benchmark_decoder_tool},
        {"run_ler_benchmark", run_ler_benchmark_tool},
        {"get_decoder_info", get_decoder_info_tool},
        {"get_backend_health", get_backend_health_tool},
        {"clear_decoder_cache", clear_decoder_cache_tool},
        {"get_server_env", get_server_env_tool},
        {"recommend_decoder", recommend_decoder_tool},
    };
    for (const auto& [tool, handler] : kHandlers)
        if (name == tool) return handler(arguments);
    return fail("Unknown tool: " + name);
}

}  // namespace velmor::server
