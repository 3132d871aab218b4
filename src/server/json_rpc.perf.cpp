// Parse plus dispatch of 10 MiB request lines, beside the JSON library's own
// parser on the same text (which neither bounds depth nor sees repeated keys).
#include <cstdio>
#include <string>

#include "common/perf_harness.h"
#include "server/json_rpc.h"
#include "server/server_runtime.h"
#include "server/tools.h"

using namespace velmor::server;
namespace perf = velmor::perf;

namespace {

// Wraps `params` in a ping request so the measured line goes through the full path: reading,
// dispatch and writing.
std::string ping_with(const std::string& params) {
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + params + "}\n";
}

}  // namespace

int main() {
    // Keeps 100 bytes free for the request around the params, which ping_with adds, so every line
    // stays within kMaxLineBytes.
    const size_t room = kMaxLineBytes - 100;
    std::string ints = "[";
    while (ints.size() + 2 < room) ints += "0,";
    ints += "0]";
    std::string text = "{\"pad\":\"" + std::string(room - 10, 'x') + "\"}";
    std::string objects = "[";
    while (objects.size() + 24 < room) objects += R"({"q":[1,2,3],"w":0.5},)";
    objects += "{}]";
    const std::pair<const char*, std::string> lines[] = {
        {"5M integers", ping_with(ints)}, {"10 MiB string", ping_with(text)}, {"small objects", ping_with(objects)}};
    std::printf("%-14s %10s %10s %12s %8s\n", "line", "MiB", "ms", "MiB/s", "vs lib");
    for (const auto& [name, line] : lines) {
        double mib = static_cast<double>(line.size()) / (1 << 20);
        // Summing output sizes makes the timed results observable, and the check below uses the
        // sum.
        size_t sink = 0;  // keeps the results observable
        double ours =
            1e3 * perf::best_of(5, [&] { sink += answer_request_line(line, call_tool).value_or("").size(); });
        // The library parse only builds the value, with no dispatch or writing, so "vs lib" also
        // counts those costs of ours.
        double lib = 1e3 * perf::best_of(5, [&] { sink += Json::parse(line).size(); });
        if (sink == 0) std::printf("no output\n");
        // The times are in milliseconds, so MiB/s is mib / ms * 1e3: 10 MiB in 50 ms prints 200.
        // "vs lib" is the time ratio; above 1 means ours is slower.
        std::printf("%-14s %10.2f %10.1f %12.1f %8.2f\n", name, mib, ours, mib / ours * 1e3, ours / lib);
    }
}
