// The tool server's runtime: a reader of request lines, a bounded queue, N
// request workers and a writer of response lines, with the warm-up first and
// an orderly drain at the end of input.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "server/json_rpc.h"

namespace velmor::server {

// A request line may hold this many bytes, its newline included.
inline constexpr size_t kMaxLineBytes = 10485760;
inline constexpr const char* kLineTooLongMessage = "Request exceeds max_content_length (10485760 bytes)";
inline constexpr const char* kBusyMessage = "Server is busy; request queue is full";

struct ServerIo {
    int in_fd = 0;
    int out_fd = 1;
    int err_fd = 2;
};

using ThreadBody = std::function<void()>;

struct ServerOptions {
    // Request workers (and queue capacity); default: the processors available.
    std::optional<size_t> workers{};
    // The tools behind `tools/call`; default: the server's own.
    ToolCaller call_tool{};
    // The warm-up thread's body; default: the backends' warm-up into the
    // process-wide table.
    std::function<void(std::promise<void>)> warm_up{};
    // Starts a thread; throws std::system_error when the platform refuses.
    std::function<std::thread(ThreadBody)> start_thread{};
};

// The processors this process may run on, or 4 when that cannot be read.
size_t available_workers();

// Serves requests from io.in_fd until its end, answering on io.out_fd, and
// returns once every accepted request is answered.  Fails only when a thread
// cannot be started ("failed to spawn thread: {reason}").  While it reads,
// the calling thread asks its stop scope (common/stop.h) every 100 ms; once
// that says stop, reading ends as at the end of input and, when every
// accepted request is answered, StopRequested is thrown.
Status run_server(const ServerIo& io, ServerOptions options = {});

// The server on standard input and output with every default.
Status run_mcp_server();

}  // namespace velmor::server
