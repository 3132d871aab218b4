/*
 * Builds the fixed failure texts and wraps each decoder kind into a job for decode_with_deadline.
 * Each wrapper takes ownership of its decoder and syndrome, so the detached decode thread keeps
 * them alive even after a waiter has given up at the deadline.
 */
#include "server/timed_decode.h"

namespace velmor::server {

std::string budget_exceeded_message(uint64_t budget_seconds) {
    return "Decode exceeded the tier timeout budget of " + std::to_string(budget_seconds) + "s";
}

std::string spawn_failure_message(const std::system_error& e) {
    return std::string("failed to spawn thread: ") + e.what();
}

std::string decode_out_of_memory_message() { return "Decode failed: out of memory"; }

std::string decode_failure_message(const std::exception& e) { return std::string("Decode failed: ") + e.what(); }

namespace {

// The job is moved into the decode thread whole, so the decoder lives there and not with the
// caller.
struct BlossomDeadlineWorker {
    std::unique_ptr<BlossomDecoder> decoder;
    std::vector<uint8_t> syndrome;
    Result<std::vector<uint8_t>> operator()() {
        std::vector<uint8_t> correction = blossom_decode(*decoder, decoder->graph, syndrome);
        // Frees the decoder on the decode thread, before the result reaches the waiter.
        decoder.reset();
        return correction;
    }
};

struct CascadeDeadlineWorker {
    std::unique_ptr<HybridCascadeCore> decoder;
    std::vector<uint8_t> syndrome;
    Result<CascadeOutcome> operator()() {
        // The counters must be read here, before the reset below destroys the decoder that holds
        // them.
        CascadeOutcome out{cascade_decode(*decoder, syndrome), decoder->prefilter_hits.load(),
                           decoder->escalations.load()};
        decoder.reset();
        return out;
    }
};

}  // namespace

Result<CascadeOutcome> decode_cascade_with_deadline(uint64_t budget_seconds, std::unique_ptr<HybridCascadeCore> decoder,
                                                    std::vector<uint8_t> syndrome) {
    return decode_with_deadline(budget_seconds, CascadeDeadlineWorker{std::move(decoder), std::move(syndrome)});
}

Result<std::vector<uint8_t>> decode_blossom_with_deadline(uint64_t budget_seconds,
                                                          std::unique_ptr<BlossomDecoder> decoder,
                                                          std::vector<uint8_t> syndrome) {
    return decode_with_deadline(budget_seconds, BlossomDeadlineWorker{std::move(decoder), std::move(syndrome)});
}

}  // namespace velmor::server
