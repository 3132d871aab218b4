// Decodes bounded by a time budget: the decode runs on a detached thread of
// its own and the caller waits for its result until the deadline.  A decode
// that overruns is told to stop (its stop points then unwind it) and its late
// result, if any, is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/forced_unwind.h"
#include "common/result.h"
#include "common/stop.h"
#include "composite/cascade.h"
#include "matching/blossom.h"

namespace velmor::server {

// "Decode exceeded the tier timeout budget of {}s".
std::string budget_exceeded_message(uint64_t budget_seconds);
// "failed to spawn thread: {reason}".
std::string spawn_failure_message(const std::system_error& e);
// "Decode failed: out of memory".
std::string decode_out_of_memory_message();
// "Decode failed: {what}".
std::string decode_failure_message(const std::exception& e);

namespace detail {
// A failure that cannot even be put into words (no memory left for it)
// ends the thread without a result.
template <class R, class Text>
void send_failure(std::promise<R>& sender, Text text) noexcept {
    try {
        sender.set_value(R(fail(text())));
    } catch (...) {
    }
}
}  // namespace detail

// Runs job() (returning a Result) on a detached thread under a StopScope and
// waits for it at most `budget_seconds` whole seconds.  A job that throws
// answers with its own failure at once; one that overruns gives the budget
// message and is asked to stop; a thread the platform refuses to start gives
// the spawn message.  Should the deadline not be representable, waits
// without one.
template <class Job>
std::invoke_result_t<Job&> decode_with_deadline(uint64_t budget_seconds, Job job) {
    using R = std::invoke_result_t<Job&>;
    std::promise<R> sender;
    std::future<R> receiver = sender.get_future();
    auto stop = std::make_shared<StopFlag>();
    try {
        std::thread([job = std::move(job), sender = std::move(sender), stop]() mutable {
            // Not noexcept: a forced unwind (thread exit, cancellation) must
            // leave the thread through here.
            try {
                StopScope scope(stop);
                sender.set_value(job());
            } catch (const StopRequested&) {
                // Only the waiter stops a decode, after it gave up: nobody to tell.
            } catch (const std::bad_alloc&) {
                detail::send_failure(sender, [] { return decode_out_of_memory_message(); });
            } catch (const std::exception& e) {
                detail::send_failure(sender, [&e] { return decode_failure_message(e); });
            } catch (...) {
                if (handling_forced_unwind()) throw;
                // Anything else ends the thread without a result.
            }
        }).detach();
    } catch (const std::system_error& e) {
        return R(fail(spawn_failure_message(e)));
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    std::future_status status = std::future_status::ready;
    if (budget_seconds < static_cast<uint64_t>(room))
        status = receiver.wait_until(now + std::chrono::seconds(budget_seconds));
    else
        receiver.wait();
    if (status != std::future_status::ready) {
        stop->request();
        return R(fail(budget_exceeded_message(budget_seconds)));
    }
    try {
        return receiver.get();
    } catch (const std::future_error&) {  // the thread ended without a result
        return R(fail(budget_exceeded_message(budget_seconds)));
    }
}

// The decode of a Blossom decoder built for one request: the thread owns it.
Result<std::vector<uint8_t>> decode_blossom_with_deadline(uint64_t budget_seconds,
                                                          std::unique_ptr<BlossomDecoder> decoder,
                                                          std::vector<uint8_t> syndrome);

// The decode of a cascade decoder built for one request, with its counters
// read on the decode thread right after the decode.
struct CascadeOutcome {
    std::vector<uint8_t> correction;
    uint64_t prefilter_hits = 0;
    uint64_t escalations = 0;
};
Result<CascadeOutcome> decode_cascade_with_deadline(uint64_t budget_seconds, std::unique_ptr<HybridCascadeCore> decoder,
                                                    std::vector<uint8_t> syndrome);

}  // namespace velmor::server
