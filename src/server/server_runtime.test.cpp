#include "server/server_runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "common/stop.h"
#include "server/timed_decode.h"
#include "server/tools.h"

namespace velmor::server {
namespace {

// As in the Python process that hosts the server, a write to a closed pipe
// fails with an error instead of ending the process.
const bool kSigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A server on pipes, run on a thread of the test.
class PipeServer {
public:
    // With `stop`, the server's thread runs it under a StopScope on that flag.
    explicit PipeServer(ServerOptions options, std::shared_ptr<const StopFlag> stop = nullptr) {
        int in[2], out[2], err[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        in_w_ = in[1];
        out_r_ = out[0];
        err_r_ = err[0];
        if (!options.warm_up) options.warm_up = [](std::promise<void> done) { done.set_value(); };
        thread_ = std::thread([this, options = std::move(options), stop, in0 = in[0], out1 = out[1], err1 = err[1]] {
            std::optional<StopScope> scope;
            if (stop) scope.emplace(stop);
            try {
                result_ = run_server(ServerIo{in0, out1, err1}, options);
            } catch (const StopRequested&) {
                stopped_ = true;
            }
            ended_.set_value();
            close(in0);
            close(out1);
            close(err1);
        });
    }
    ~PipeServer() {
        close_input();
        if (thread_.joinable()) thread_.join();
        close(out_r_);
        close(err_r_);
    }
    void write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(in_w_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    void close_input() {
        if (in_w_ >= 0) close(in_w_);
        in_w_ = -1;
    }
    // One response line (without its newline); empty at the end of output.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(out_r_, &c, 1) == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }
    // Ends the input, waits for the server and returns what it still wrote.
    std::vector<std::string> finish() {
        close_input();
        thread_.join();
        std::vector<std::string> lines;
        for (std::string l = read_line(); !l.empty(); l = read_line()) lines.push_back(l);
        return lines;
    }
    std::string stderr_text() {
        std::string s;
        char buf[256];
        int flags = fcntl(err_r_, F_GETFL);
        fcntl(err_r_, F_SETFL, flags | O_NONBLOCK);
        for (ssize_t n; (n = ::read(err_r_, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
        return s;
    }
    const Status& result() const { return result_; }
    bool stopped() const { return stopped_; }
    // Whether the server returned within the time, its input left open.
    bool ended_within(std::chrono::seconds limit) {
        return ended_future_.wait_for(limit) == std::future_status::ready;
    }

private:
    int in_w_ = -1, out_r_ = -1, err_r_ = -1;
    std::thread thread_;
    Status result_;
    bool stopped_ = false;
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
};

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }
std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }
std::string call(int id, const char* tool) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           "\"}}\n";
}
const std::string kBusy = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Server is busy; request queue is full"}})";
const std::string kTooLong =
    R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request exceeds max_content_length (10485760 bytes)"}})J";

// A tool that holds its worker until released, telling when it has started.
struct Gate {
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> running = started.get_future();  // taken before any worker can set it
    ToolCaller tools() {
        return [this](const std::string& name, const Json& args) -> Result<Json> {
            if (name != "hold") return call_tool(name, args);
            started.set_value();
            released.wait();
            return Json("held");
        };
    }
};

TEST(ServerRuntime, FullQueueGetsTheBusyAnswerAtOnce) {
    Gate gate;
    PipeServer s(ServerOptions{.workers = 1, .call_tool = gate.tools()});
    s.write(call(1, "hold"));
    gate.running.wait();  // the only worker is busy
    s.write(ping(2));                  // fills the queue of one
    s.write(ping(3));                  // refused, id or not
    EXPECT_EQ(s.read_line(), kBusy);
    gate.release.set_value();
    std::vector<std::string> rest = s.finish();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"\"held\"","type":"text"}]}})");
    EXPECT_EQ(rest[1], pong(2));
    EXPECT_TRUE(s.result());
}

TEST(ServerRuntime, FramingBlankAndOverLongLines) {
    PipeServer s(ServerOptions{.workers = 2});
    // Blank lines never reach a worker and are not answered.
    s.write("\n \t\r\n\xC2\xA0\n");
    s.write(ping(1));
    EXPECT_EQ(s.read_line(), pong(1));
    // A request of exactly the limit, newline included, is served...
    std::string head = R"({"jsonrpc":"2.0","id":2,"method":"ping","pad":")";
    std::string exact = head + std::string(kMaxLineBytes - head.size() - 3, 'x') + "\"}\n";
    ASSERT_EQ(exact.size(), kMaxLineBytes);
    s.write(exact);
    EXPECT_EQ(s.read_line(), pong(2));
    // ...one byte more is refused, and the next line is read normally.
    std::string over = head + std::string(kMaxLineBytes - head.size() - 2, 'x') + "\"}\n";
    s.write(over);
    EXPECT_EQ(s.read_line(), kTooLong);
    std::string huge(3 * kMaxLineBytes, '[');  // no newline until much later
    s.write(huge + "\n" + ping(3));
    EXPECT_EQ(s.read_line(), kTooLong);
    EXPECT_EQ(s.read_line(), pong(3));
    // Invalid UTF-8 is repaired, then parsed like any line.
    s.write("\xFF\n");
    EXPECT_EQ(s.read_line(),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"}})");
    // A final line of exactly the limit without a newline is accepted.
    std::string last = R"({"jsonrpc":"2.0","id":4,"method":"ping","pad":")";
    last += std::string(kMaxLineBytes - last.size() - 2, 'x') + "\"}";
    s.write(last);
    EXPECT_EQ(s.finish(), std::vector<std::string>{pong(4)});
    EXPECT_EQ(s.stderr_text(), "");
}

TEST(ServerRuntime, EveryAcceptedRequestIsAnsweredBeforeReturning) {
    Gate gate;
    PipeServer s(ServerOptions{.workers = 3, .call_tool = gate.tools()});
    s.write(call(1, "hold"));
    gate.running.wait();
    s.write(ping(2) + ping(3) + "stop\n");  // a bare word stops no worker
    s.close_input();
    gate.release.set_value();
    std::vector<std::string> lines = s.finish();
    std::multiset<std::string> got(lines.begin(), lines.end());
    std::multiset<std::string> want = {
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"\"held\"","type":"text"}]}})", pong(2), pong(3),
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: expected value at line 1 column 1"}})"};
    EXPECT_EQ(got, want);
}

TEST(ServerRuntime, AStopEndsReadingAnswersWhatWasAcceptedAndIsRethrown) {
    Gate gate;
    auto stop = std::make_shared<StopFlag>();
    PipeServer s(ServerOptions{.workers = 2, .call_tool = gate.tools()}, stop);
    s.write(call(1, "hold"));
    gate.running.wait();
    s.write(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");  // no newline: not a request yet
    stop->request();
    gate.release.set_value();
    // The input stays open: only the stop can end the run (the bound only turns a hang into a failure).
    ASSERT_TRUE(s.ended_within(std::chrono::seconds(60)));
    EXPECT_TRUE(s.stopped());
    EXPECT_EQ(s.finish(), std::vector<std::string>{
                              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"\"held\"","type":"text"}]}})"});
}

TEST(ServerRuntime, EmptyInputWritesNothing) {
    PipeServer s(ServerOptions{});
    EXPECT_EQ(s.finish(), std::vector<std::string>{});
    EXPECT_TRUE(s.result());
}

TEST(ServerRuntime, SlowDecodeIsCutOffAtItsBudgetWhileTheServerGoesOn) {
    auto started = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> running = started->get_future();
    ToolCaller tools = [&](const std::string& name, const Json& args) -> Result<Json> {
        if (name != "slow") return call_tool(name, args);
        auto r = decode_with_deadline(1, [started, released]() -> Result<std::vector<uint8_t>> {
            started->set_value();
            released.wait();
            return std::vector<uint8_t>{0};
        });
        if (!r) return fail(r.error());
        return Json(*r);
    };
    PipeServer s(ServerOptions{.workers = 2, .call_tool = tools});
    s.write(call(1, "slow"));
    running.wait();
    s.write(ping(2));
    std::set<std::string> got = {s.read_line(), s.read_line()};
    std::set<std::string> want = {
        pong(2), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Decode exceeded the tier timeout budget of 1s"}})"};
    EXPECT_EQ(got, want);
    s.write(ping(3));
    EXPECT_EQ(s.read_line(), pong(3));
    release.set_value();
    EXPECT_EQ(s.finish(), std::vector<std::string>{});
}

TEST(ServerRuntime, AThreadThePlatformRefusesFailsTheRunAfterAnOrderlyStop) {
    // Threads start in the order warm-up, writer, workers, reader.
    const size_t workers = 2;
    for (size_t refused = 0; refused < 3 + workers; ++refused) {
        SCOPED_TRACE(refused);
        size_t count = 0;
        ServerOptions o{.workers = workers};
        o.start_thread = [&count, refused](ThreadBody body) {
            if (count++ == refused) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
        PipeServer s(std::move(o));
        std::vector<std::string> out = s.finish();
        EXPECT_TRUE(out.empty());
        ASSERT_FALSE(s.result());
        EXPECT_TRUE(s.result().error().starts_with("failed to spawn thread: ")) << s.result().error();
        EXPECT_EQ(count, refused + 1);  // nothing was started after the refusal
    }
}

}  // namespace
}  // namespace velmor::server
