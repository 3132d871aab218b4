/*
 * Tests decode_with_deadline, which runs a job under a budget given in whole seconds. A result or
 * refusal that arrives in time is passed through as it is, and an exception thrown by the job
 * becomes a "Decode failed: " message at once. A job that outlives the budget is answered with a
 * timeout message naming the budget. The two overrun tests cover what happens after that answer: a
 * job that reaches stop_point ends and its captured state is freed, while a job that never checks
 * runs on to its end. The last test shows that decode_blossom_with_deadline, which takes ownership
 * of a decoder, returns the same correction as a direct blossom_decode.
 */
#include "server/timed_decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/stop.h"


namespace velmor::server {
namespace {

TEST(DecodeWithDeadline, ResultWithinBudget) {
    auto r = decode_with_deadline(5, [] { return Result<int>(42); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 42);
    // A refusal from the job comes back with its error text unchanged.
    auto refused = decode_with_deadline(5, [] { return Result<int>(fail("Syndrome length 4 must match n_checks 3")); });
    EXPECT_EQ(refused.error(), "Syndrome length 4 must match n_checks 3");
}

TEST(DecodeWithDeadline, AThreadThatFailsAnswersWithItsOwnFailureAtOnce) {
    struct Row {
        std::function<Result<int>()> job;
        const char* text;
    };
    // Each row pairs a thrown exception with its expected message: bad_alloc is reported as "out
    // of memory", while the others carry their what() text after the prefix.
    const Row rows[] = {
        {[]() -> Result<int> { throw std::runtime_error("broken decoder"); }, "Decode failed: broken decoder"},
        {[]() -> Result<int> { throw std::bad_alloc(); }, "Decode failed: out of memory"},
        {[]() -> Result<int> { throw std::length_error("vector::reserve"); }, "Decode failed: vector::reserve"},
    };
    for (const Row& r : rows) {
        // A budget far beyond the test: only an answer from the thread itself returns.
        EXPECT_EQ(decode_with_deadline(3600, r.job).error(), r.text);
    }
}

TEST(DecodeWithDeadline, OverrunIsAnsweredWithTheBudgetAndTheDecodeStops) {
    // The job's state goes when its thread ends.
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> thread_ended = ended->get_future();
    // The destructor fulfils the promise, so thread_ended becomes ready only when the last owner
    // of State is destroyed.
    struct State {
        std::shared_ptr<std::promise<void>> ended;
        ~State() { ended->set_value(); }
    };
    // State is moved into the lambda's capture, which becomes its only owner, so State dies only
    // when the job itself is destroyed.
    std::shared_ptr<State> state(new State{ended});
    // This leaves State as the only holder of the promise.
    ended.reset();
    auto r = decode_with_deadline(1, [state = std::move(state)]() -> Result<int> {
        for (;;) {
            // This is the point where a stop requested after the overrun can end the endless loop;
            // without it, the hang guard below would fail.
            stop_point();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // A budget of 1 appears as "1s" in the message.
    EXPECT_EQ(r.error(), "Decode exceeded the tier timeout budget of 1s");
    // Only a hang guard: a stopped job ends within milliseconds.
    EXPECT_EQ(thread_ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The job blocks until the test releases it, which happens only after the timeout answer, so the
// decode must overrun; it has no stop_point, so it keeps running.
TEST(DecodeWithDeadline, OverrunIsCutOffAndTheDecodeGoesOn) {
    std::promise<void> release;
    // The future is shared so that the lambda can hold its own copy.
    std::shared_future<void> released = release.get_future().share();
    // The promise is held through a shared_ptr so that the lambda capturing it stays copyable.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    auto r = decode_with_deadline(1, [released, finished]() -> Result<int> {
        released.wait();
        finished->set_value();
        return 1;
    });
    EXPECT_EQ(r.error(), "Decode exceeded the tier timeout budget of 1s");
    release.set_value();
    done.wait();  // the detached decode ran to its end after the answer
}

// A budget far past what the clock can represent must still wait for the job and return its
// result, rather than timing out at once.
TEST(DecodeWithDeadline, DeadlineBeyondTheClockWaitsForTheResult) {
    auto r = decode_with_deadline(UINT64_MAX, [] { return Result<int>(3); });
    EXPECT_EQ(*r, 3);
}

// The checks chain five qubits as a repetition code. Syndrome {0,1,1,0} flags checks {1,2} and
// {2,3}, which share qubit 2, so flipping qubit 2 alone clears both: {0,0,1,0,0}.
TEST(DecodeBlossomWithDeadline, SameCorrectionAsADirectDecode) {
    CheckLists rep = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
    std::vector<uint8_t> syndrome = {0, 1, 1, 0};
    auto direct = build_blossom_decoder(rep, 5, std::nullopt);
    ASSERT_TRUE(direct);
    // A second, separate decoder is built because the timed call takes ownership of it, which
    // keeps direct usable for the comparison.
    auto owned = std::make_unique<BlossomDecoder>(std::move(build_blossom_decoder(rep, 5, std::nullopt).value()));
    auto r = decode_blossom_with_deadline(5, std::move(owned), syndrome);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, blossom_decode(*direct, direct->graph, syndrome));
    EXPECT_EQ(*r, (std::vector<uint8_t>{0, 0, 1, 0, 0}));
}

}  // namespace
}  // namespace velmor::server
