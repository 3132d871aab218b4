#include "server/server_runtime.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/poison_mutex.h"
#include "common/stop.h"
#include "common/utf8.h"
#include "server/timed_decode.h"
#include "server/tools.h"
#include "server/warmup.h"

namespace velmor::server {
namespace {

// ---------------------------------------------------------------------------
// Response channel: many senders, one receiver (the writer).

class ResponseChannel {
public:
    void send(std::string line) {
        std::lock_guard<std::mutex> g(mu_);
        if (!receiving_) return;  // the writer is gone: dropped without a report
        lines_.push_back(std::move(line));
        cv_.notify_one();
    }
    // The next line, or none once every sender is gone and nothing is left.
    std::optional<std::string> receive() {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return !lines_.empty() || senders_ == 0; });
        if (lines_.empty()) return std::nullopt;
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        return line;
    }
    void close_receiver() {
        std::lock_guard<std::mutex> g(mu_);
        receiving_ = false;
        lines_.clear();
    }
    void add_sender() {
        std::lock_guard<std::mutex> g(mu_);
        ++senders_;
    }
    void remove_sender() {
        std::lock_guard<std::mutex> g(mu_);
        if (--senders_ == 0) cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> lines_;
    size_t senders_ = 0;
    bool receiving_ = true;
};

class ResponseSender {
public:
    explicit ResponseSender(std::shared_ptr<ResponseChannel> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
    ResponseSender(const ResponseSender& o) : ch_(o.ch_) { ch_->add_sender(); }
    ResponseSender(ResponseSender&& o) noexcept : ch_(std::move(o.ch_)) {}
    ResponseSender& operator=(ResponseSender o) noexcept {
        std::swap(ch_, o.ch_);
        return *this;
    }
    ~ResponseSender() {
        if (ch_) ch_->remove_sender();
    }
    void send(std::string line) const { ch_->send(std::move(line)); }

private:
    std::shared_ptr<ResponseChannel> ch_;
};

// ---------------------------------------------------------------------------
// Request queue

struct PendingRequest {
    bool stop = false;  // told apart by kind, never by text
    std::string line;
    std::optional<ResponseSender> reply;
};

struct RequestQueue {
    PoisonMutex mu;
    std::condition_variable cv;
    std::deque<PendingRequest> entries;
};

void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // write errors are ignored
        done += static_cast<size_t>(n);
    }
}

void warn_poisoned(int err_fd, const char* label) {
    write_all(err_fd, std::string("[mcp_server] WARNING: ") + label +
                          " mutex was poisoned, recovering; inspect the prior panic for the root cause\n");
}

std::string refusal_line(int32_t code, const char* message) {
    return write_json_rpc_response(error_response(std::nullopt, code, message));
}

// ---------------------------------------------------------------------------
// Line framing on a file descriptor, through a buffer.

// How often a reader waiting for input looks at its stop flag, and the
// calling thread at its stop scope.
constexpr std::chrono::milliseconds kStopCheckPeriod{100};

class LineReader {
public:
    // Once `stop` is set, input ends at the next read; a line begun but not
    // yet ended is dropped, never taken as a request.
    LineReader(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop), buf_(1 << 16) {}

    enum class Kind { Line, TooLong, End };

    Kind next(std::string& line) {
        line.clear();
        for (;;) {
            if (pos_ == end_ && !fill()) return line.empty() || stopped_ ? Kind::End : Kind::Line;
            const char* start = buf_.data() + pos_;
            size_t avail = end_ - pos_;
            const void* nl = std::memchr(start, '\n', avail);
            size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
            take = std::min(take, kMaxLineBytes + 1 - line.size());
            line.append(start, take);
            pos_ += take;
            if (line.back() == '\n') return line.size() > kMaxLineBytes ? Kind::TooLong : Kind::Line;
            if (line.size() > kMaxLineBytes) {
                discard_rest_of_line();
                return Kind::TooLong;
            }
        }
    }

private:
    bool fill() {
        if (eof_) return false;
        for (;;) {
            if (stop_.load(std::memory_order_relaxed)) {
                eof_ = stopped_ = true;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(kStopCheckPeriod.count()));
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            // Anything else (data, end, an error of the descriptor) is for read() to tell.
            ssize_t n = ::read(fd_, buf_.data(), buf_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // end of input, or a read error that ends it the same way
                eof_ = true;
                return false;
            }
            pos_ = 0;
            end_ = static_cast<size_t>(n);
            return true;
        }
    }
    void discard_rest_of_line() {
        for (;;) {
            if (pos_ == end_ && !fill()) return;
            const void* nl = std::memchr(buf_.data() + pos_, '\n', end_ - pos_);
            if (nl) {
                pos_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
                return;
            }
            pos_ = end_;
        }
    }

    int fd_;
    const std::atomic<bool>& stop_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    bool stopped_ = false;
};

// ---------------------------------------------------------------------------
// Thread bodies.  Each catches everything: no input line can end the process.

void read_requests(int in_fd, int err_fd, const ResponseSender& responses, RequestQueue& queue, size_t capacity,
                   const std::atomic<bool>& stop) {
    const std::string too_long = refusal_line(kInvalidRequest, kLineTooLongMessage);
    const std::string busy = refusal_line(kInternalError, kBusyMessage);
    LineReader in(in_fd, stop);
    std::string bytes;
    for (;;) {
        LineReader::Kind kind = in.next(bytes);
        if (kind == LineReader::Kind::End) return;
        if (kind == LineReader::Kind::TooLong) {
            responses.send(too_long);
            continue;
        }
        std::string text = repair_utf8(std::move(bytes));
        if (is_blank(text)) continue;
        PoisonGuard g(queue.mu);
        if (g.poisoned()) warn_poisoned(err_fd, "queue (reader)");
        if (queue.entries.size() < capacity) {
            queue.entries.push_back(PendingRequest{false, std::move(text), responses});
            g.lock().unlock();
            queue.cv.notify_one();
        } else {
            responses.send(busy);
        }
    }
}

void serve_requests(RequestQueue& queue, const ToolCaller& call_tool, int err_fd) {
    for (;;) {
        PendingRequest entry;
        {
            PoisonGuard g(queue.mu);
            if (g.poisoned()) warn_poisoned(err_fd, "queue (worker)");
            while (queue.entries.empty()) {
                queue.cv.wait(g.lock());
                if (g.poisoned()) return;  // "queue condvar poisoned": this worker ends
            }
            entry = std::move(queue.entries.front());
            queue.entries.pop_front();
        }
        if (entry.stop) return;
        try {
            std::optional<std::string> response = answer_request_line(entry.line, call_tool);
            if (response) entry.reply->send(std::move(*response));
        } catch (...) {
            // Only an exhausted allocator gets here; the worker goes on serving.
        }
    }
}

void write_responses(const std::shared_ptr<ResponseChannel>& channel, int out_fd) {
    struct CloseOnExit {
        ResponseChannel& ch;
        ~CloseOnExit() { ch.close_receiver(); }
    } close_on_exit{*channel};
    while (std::optional<std::string> line = channel->receive()) {
        try {
            line->push_back('\n');
            write_all(out_fd, *line);  // one write per line: flushed at once
        } catch (...) {
        }
    }
}

template <class F>
ThreadBody guarded_body(F f) {
    return [f = std::move(f)]() mutable noexcept {
        try {
            f();
        } catch (...) {
        }
    };
}

// The reader's end, told to the thread that waits for it.
struct ReaderEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;

    void signal() {
        std::lock_guard<std::mutex> g(mu);
        done = true;
        cv.notify_all();
    }
    // Waits for the end; while waiting, asks the calling thread's stop scope
    // now and then and, once it says stop, tells the reader to stop reading.
    // True when the wait ended that way.
    bool wait(std::atomic<bool>& stop_reading) {
        std::unique_lock<std::mutex> g(mu);
        while (!cv.wait_for(g, kStopCheckPeriod, [&] { return done; })) {
            g.unlock();
            // Outside the lock: the scope's poll may run arbitrary code.
            const bool stop = stop_requested();
            g.lock();
            if (stop) {
                stop_reading.store(true, std::memory_order_relaxed);
                return true;
            }
        }
        return false;
    }
};

void enqueue_stops(RequestQueue& queue, size_t count, int err_fd) {
    PoisonGuard g(queue.mu);
    if (g.poisoned()) warn_poisoned(err_fd, "queue (shutdown)");
    for (size_t k = 0; k < count; ++k) {
        queue.entries.push_back(PendingRequest{true, {}, std::nullopt});
        queue.cv.notify_one();
    }
}

}  // namespace

size_t available_workers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    return 4;
}

Status run_server(const ServerIo& io, ServerOptions options) {
    if (!options.call_tool) options.call_tool = call_tool;
    if (!options.warm_up)
        options.warm_up = [](std::promise<void> done) { warm_up_backends(warmup_table(), std::move(done)); };
    if (!options.start_thread) options.start_thread = [](ThreadBody body) { return std::thread(std::move(body)); };
    auto start = [&](ThreadBody body) -> Result<std::thread> {
        try {
            return options.start_thread(std::move(body));
        } catch (const std::system_error& e) {
            return fail(spawn_failure_message(e));
        }
    };

    // 1-2. Warm-up, awaited for at most 5 seconds; never joined.
    std::promise<void> warm_signal;
    std::future<void> warm_done = warm_signal.get_future();
    {
        auto warm_up = options.warm_up;
        Result<std::thread> t = start(guarded_body(
            [warm_up, signal = std::make_shared<std::promise<void>>(std::move(warm_signal))]() mutable {
                warm_up(std::move(*signal));
            }));
        if (!t) return fail(t.error());
        t->detach();
    }
    warm_done.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));

    // 3-4. Workers' number, the response channel and its writer.
    const size_t n = options.workers.value_or(available_workers());
    auto channel = std::make_shared<ResponseChannel>();
    std::optional<ResponseSender> own_sender(std::in_place, channel);
    Result<std::thread> writer = start(guarded_body([channel, fd = io.out_fd] { write_responses(channel, fd); }));
    if (!writer) return fail(writer.error());

    // 5. The queue and the workers, in start order.
    RequestQueue queue;
    std::vector<std::thread> workers;
    std::optional<std::string> spawn_failure;
    for (size_t k = 0; k < n; ++k) {
        Result<std::thread> w =
            start(guarded_body([&queue, call = options.call_tool, fd = io.err_fd] { serve_requests(queue, call, fd); }));
        if (!w) {
            spawn_failure = w.error();
            break;
        }
        workers.push_back(std::move(*w));
    }

    // 6-7. The reader, then the drain.
    std::atomic<bool> stop_reading{false};
    bool stopped = false;
    if (!spawn_failure) {
        ReaderEnd reader_end;
        Result<std::thread> reader = start(guarded_body([&, sender = *own_sender] {
            struct SignalEnd {
                ReaderEnd& end;
                ~SignalEnd() { end.signal(); }
            } signal_end{reader_end};
            read_requests(io.in_fd, io.err_fd, sender, queue, n, stop_reading);
        }));
        if (reader) {
            stopped = reader_end.wait(stop_reading);
            reader->join();
        } else {
            spawn_failure = reader.error();
        }
    }
    enqueue_stops(queue, workers.size(), io.err_fd);
    for (std::thread& w : workers) w.join();
    own_sender.reset();
    writer->join();
    if (spawn_failure) return fail(*spawn_failure);
    // Every accepted request is answered; now the one who asked learns of the stop.
    if (stopped) throw StopRequested{};
    return {};
}

Status run_mcp_server() { return run_server(ServerIo{}); }

}  // namespace velmor::server
