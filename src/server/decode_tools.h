// The six decoding tools and their result records.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "server/json_reader.h"

namespace velmor::server {

// Output bound of the batch tools: batch_size x row width correction bytes.
inline constexpr uint64_t kMaxBatchOutputBytes = 33554432;

// Every check's parity over the correction (indices past its end skipped)
// matches the lowest bit of its syndrome byte; checks past the syndrome's
// end are not compared.
bool is_faithful(const CheckLists& checks, std::span<const uint8_t> syndrome, std::span<const uint8_t> correction);

// 1 BPOSD, 2 (Sparse)Blossom, 3 Hybrid/Cascade/HybridCascade, 4 (Fast)UnionFind, 5 any other.
int backend_tier(std::string_view display_name);

// (whole seconds + nanoseconds / 1e9) x 1000 of the time since `start`.
double elapsed_ms_since(std::chrono::steady_clock::time_point start);

// The decode result record, with cache_hit false and no cascade counters.
Json build_decode_result(const std::vector<uint8_t>& correction, const CheckLists& checks,
                         std::span<const uint8_t> syndrome, double elapsed_ms, std::string_view display_name);

Result<Json> decode_syndrome_tool(const Json& arguments);
Result<Json> decode_hyperedge_tool(const Json& arguments);
Result<Json> decode_syndrome_blossom_tool(const Json& arguments);
Result<Json> decode_syndrome_cascade_tool(const Json& arguments);
Result<Json> batch_decode_tool(const Json& arguments);
Result<Json> batch_decode_blossom_tool(const Json& arguments);

}  // namespace velmor::server
