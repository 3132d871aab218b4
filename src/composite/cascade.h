// The hybrid cascade: every non-trivial shot is first decoded by union-find
// and that correction is kept only when it reproduces the syndrome exactly and
// is not heavier than a limit derived from the defect count; every other
// shot is handed to an escalation decoder (blossom matching or BP-OSD).
//
// A core is built once and then only read, except for its four counters,
// which are atomic and only ever grow.  Any number of threads may decode with
// one core at once; batches run on the process-wide pool.
//
// Preconditions are checked: a syndrome that is not n_checks bytes, or a
// batch buffer shorter than batch x n_checks bytes, throws
// std::invalid_argument before any counter changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "bp/bp_osd.h"
#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoding_graph.h"
#include "core/uf_core.h"
#include "matching/blossom.h"

namespace velmor {

// The escalation decoder, owned: blossom (with its own graph) or BP-OSD.
using CascadeEscalation = std::variant<BlossomDecoder, BpOsdCore>;

// A counter that decodes on any thread add to; it only ever grows.
struct CascadeCounter {
    std::atomic<uint64_t> value{0};
    uint64_t load() const { return value.load(std::memory_order_relaxed); }
    void add(uint64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
};

// Built on the heap and never moved: decodes on other threads hold its address.
struct HybridCascadeCore {
    // Explicit limit on the weight of an accepted union-find correction;
    // absent: derived from the defect count (cascade_accept_limit).
    std::optional<uint64_t> max_accept_weight;
    // Union-find graph of the pre-filter (reject policy); absent when it
    // could not be built, and then every non-trivial shot escalates.
    std::optional<DecodingGraph> prefilter;
    CascadeEscalation escalation;
    uint64_t n_qubits = 0;  // from the escalation decoder
    uint64_t n_checks = 0;
    // The counters: the only state a decode changes.
    // Non-trivial shots whose union-find correction was accepted.
    mutable CascadeCounter prefilter_hits;
    // Shots handed to the escalation decoder.
    mutable CascadeCounter escalations;
    mutable CascadeCounter prefilter_ns;
    mutable CascadeCounter escalation_ns;

    bool escalates_to_blossom() const { return std::holds_alternative<BlossomDecoder>(escalation); }
};

// Blossom escalation.  A pre-filter graph or weighting that fails is dropped
// silently (no pre-filter).  The blossom build's own failure (a code without
// checks) throws std::runtime_error: nothing else can refuse.
std::unique_ptr<HybridCascadeCore> build_cascade_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                        std::optional<std::vector<double>> edge_weights,
                                        std::optional<uint64_t> max_accept_weight);

// BP-OSD escalation (exact belief propagation, OSD order 0, the given error
// rate); no edge weights.  Fails with the BP-OSD build's message.
Result<std::unique_ptr<HybridCascadeCore>> build_cascade_bposd_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                                      std::optional<uint64_t> max_accept_weight, double error_rate);

// 3 d when 3 d >= 5, else 4 (d = 1 gives 4, d = 2 gives 6).
uint64_t cascade_accept_limit(uint64_t defects);

// The acceptance test.  `correction` holds n_qubits bytes and `checks`
// n_checks bytes of scratch; `scratch` is lent by the caller.  True when the
// union-find correction now in `correction` is accepted (a shot with no byte
// equal to 1 is accepted with an all-zero correction); false when the shot
// is declined (without a pre-filter `correction` is left untouched).
// Changes no counter.
bool cascade_prefilter(const HybridCascadeCore& core, std::span<const uint8_t> syndrome, UfScratch& scratch,
                       std::span<uint8_t> correction, std::span<uint8_t> checks);

// Single shots: n_qubits bytes.  A trivial (all-zero) syndrome returns zeros
// and changes no counter.  The timed form hands `max_latency_ms` to a BP-OSD
// escalation; the pre-filter and a blossom escalation ignore it.
std::vector<uint8_t> cascade_decode(const HybridCascadeCore& core, std::span<const uint8_t> syndrome);
std::vector<uint8_t> cascade_decode_timed(const HybridCascadeCore& core, std::span<const uint8_t> syndrome,
                                          double max_latency_ms);

// Batches: shot i's syndrome is bytes [i n_checks, (i + 1) n_checks) of
// `syndromes`; its correction is row i of `out` (exactly batch x n_qubits
// bytes; every byte is written, earlier content is irrelevant).  Phase 1
// pre-filters every shot in parallel; phase 2 escalates the declined ones,
// in parallel from 4 of them on.  `max_latency_ms` (absent: untimed) is the
// budget of each escalated BP-OSD shot, not of the batch.
void cascade_decode_batch_into(const HybridCascadeCore& core, std::span<const uint8_t> syndromes, uint64_t batch,
                               std::span<uint8_t> out, std::optional<double> max_latency_ms = std::nullopt);

// The allocating forms: batch x n_qubits bytes, row i the correction of shot i.
std::vector<uint8_t> cascade_decode_batch_par(const HybridCascadeCore& core, std::span<const uint8_t> syndromes,
                                              uint64_t batch);
std::vector<uint8_t> cascade_decode_batch_timed(const HybridCascadeCore& core, std::span<const uint8_t> syndromes,
                                                uint64_t batch, double max_latency_ms);

// The counters as the Python class reports them.
inline double cascade_prefilter_wall_us(const HybridCascadeCore& core) {
    return static_cast<double>(core.prefilter_ns.load()) / 1000.0;
}
inline double cascade_escalation_wall_us(const HybridCascadeCore& core) {
    return static_cast<double>(core.escalation_ns.load()) / 1000.0;
}
// hits / (hits + escalations), 0.0 before any non-trivial shot.
double cascade_prefilter_hit_rate(const HybridCascadeCore& core);

}  // namespace velmor
