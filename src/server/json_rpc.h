// JSON-RPC 2.0 requests and responses of the tool server, and the work on one
// request line: read, dispatch to the five methods, write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/json_reader.h"
#include "velmor_version.h"

namespace velmor::server {

inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kInvalidRequest = -32600;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kInternalError = -32603;

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "velmor-decoder-v3";
inline constexpr const char* kServerVersion = kVersion;

struct JsonRpcRequest {
    std::string jsonrpc;
    std::optional<Json> id;  // a null id counts as absent
    std::string id_text;     // a numeric id's source text, echoed in its place
    std::string method;
    std::optional<Json> params;  // null counts as absent
};

// A request object, or the four-element array form [jsonrpc, id, method,
// params]; the failure text describes the fault and where reading stopped.
Result<JsonRpcRequest> read_json_rpc_request(std::string_view line);

struct JsonRpcError {
    int32_t code;
    std::string message;
};

struct JsonRpcResponse {
    std::optional<Json> id;  // written as null when absent
    std::string id_text;     // when set, written instead of `id` (a number as the client wrote it)
    std::optional<Json> result;
    std::optional<JsonRpcError> error;
};

JsonRpcResponse error_response(std::optional<Json> id, int32_t code, std::string message);

// One line of compact JSON, members in the order jsonrpc, id, result, error.
std::string write_json_rpc_response(const JsonRpcResponse& response);

// Runs one tool: its JSON value, or the failure text the client receives.
using ToolCaller = std::function<Result<Json>(const std::string& name, const Json& arguments)>;

// The `initialize` result, the same for every request.
Json initialize_result();

// The method's response, or none when the request must not be answered (no
// id, or a notification).  The work is done in either case.
std::optional<JsonRpcResponse> dispatch_request(const JsonRpcRequest& request, const ToolCaller& call_tool);

// Reads, dispatches and writes one request line.  Never throws: a fault in
// the work is answered with kInternalError "Internal error: {what}" (id null
// while the id is not yet known; no answer for a request without an id).
std::optional<std::string> answer_request_line(std::string_view line, const ToolCaller& call_tool) noexcept;

}  // namespace velmor::server
