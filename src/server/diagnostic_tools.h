// The seven tools that decode nothing handed in by the client: the two
// benchmarks, the reports on the server and its reset, and the advice on
// which decoder family to use.  Each answers a JSON value or a failure text.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.h"
#include "server/json_reader.h"
#include "server/warmup.h"

namespace velmor::server {

// n_samples x n_checks syndrome bytes that benchmark_decoder holds at most.
inline constexpr uint64_t kMaxBenchmarkSyndromeBytes = uint64_t{1} << 30;
// Edges of the matching graph (one per pair of checks sharing a qubit) that
// the blossom, sparse blossom and cascade builds may make: their builds have
// no stop point, and at this bound take about 0.5 s and 1 GB.
inline constexpr uint64_t kMaxBenchmarkMatchingEdges = uint64_t{1} << 23;
// benchmark_decoder's build and run stop here, so that the request is
// answered within 30 s.
inline constexpr std::chrono::seconds kBenchmarkDeadline{20};

Result<Json> benchmark_decoder_tool(const Json& arguments);
Result<Json> run_ler_benchmark_tool(const Json& arguments);
Result<Json> get_decoder_info_tool(const Json& arguments);
Result<Json> get_backend_health_tool(const Json& arguments);
Result<Json> clear_decoder_cache_tool(const Json& arguments);
Result<Json> get_server_env_tool(const Json& arguments);
Result<Json> recommend_decoder_tool(const Json& arguments);

// get_backend_health's answer from a probe result and a warm-up snapshot.
Json backend_health(bool gpu_available, const WarmupTable::Snapshot& warmup);

}  // namespace velmor::server
