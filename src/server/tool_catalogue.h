// The catalogue of the 13 tools: names, descriptions and input schemas, as
// `tools/list` returns it.
#pragma once

#include <array>
#include <string_view>

#include "server/json_reader.h"

namespace velmor::server {

// Tool names in catalogue order.
inline constexpr std::array<std::string_view, 13> kToolNames = {
    "decode_syndrome",         "batch_decode",        "decode_hyperedge",  "decode_syndrome_blossom",
    "batch_decode_blossom",    "decode_syndrome_cascade", "benchmark_decoder", "run_ler_benchmark",
    "get_decoder_info",        "get_backend_health",  "clear_decoder_cache", "get_server_env",
    "recommend_decoder"};

// {"tools": [13 descriptors]}, built afresh from constants.
Json list_tools();

}  // namespace velmor::server
