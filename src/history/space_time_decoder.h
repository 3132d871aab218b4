// Decoding over a window of syndrome rounds: detectors are the changes of a
// check's outcome between rounds, matched separately per check type on a
// checks x rounds graph, with a union-find decode of the newest round when
// the matched result does not reproduce it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoding_graph.h"
#include "history/space_time_graph.h"
#include "history/space_time_history.h"

namespace velmor {

struct CheckLattice {
    CheckLists checks;                    // this type's check lists, in index order
    std::vector<uint64_t> global_index;   // lattice check -> index in check_to_qubits
    SpaceTimeGraph graph;
};

struct BoundaryTreeCache;  // lazily computed boundary search trees, per lattice

// The record shared by SpaceTimeDecoder and the space-time modes of the
// streaming and sliding-window decoders.
struct SpaceTimeDecoder {
    std::vector<CheckLattice> lattices;  // type 0 first, then type 1, when present
    RoundHistory history;
    DecodingGraph fallback;  // union-find over all checks of every type
    uint64_t n_qubits = 0;
    uint64_t n_checks = 0;
    uint64_t n_rounds = 0;
    uint64_t k_base = 4;
    // Written by decodes that only read the rest of the record.
    mutable std::atomic<uint64_t> fallback_count{0};
    mutable std::atomic<bool> last_decode_used_fallback{false};
    std::unique_ptr<BoundaryTreeCache> trees;

    SpaceTimeDecoder();
    SpaceTimeDecoder(SpaceTimeDecoder&& other) noexcept;
    SpaceTimeDecoder& operator=(SpaceTimeDecoder&& other) noexcept;
    SpaceTimeDecoder(const SpaceTimeDecoder&) = delete;
    ~SpaceTimeDecoder();

    uint64_t n_rounds_buffered() const { return history.size(); }
};

// Validates and builds (messages in check order: see the .cpp).  Throws
// std::bad_alloc only when m * n_rounds + 2 nodes cannot be addressed.
Result<SpaceTimeDecoder> build_space_time_decoder(CheckLists check_to_qubits, std::span<const uint8_t> check_types,
                                                  std::optional<uint64_t> n_qubits, uint64_t n_rounds,
                                                  std::span<const double> p_data, std::span<const double> p_meas);

// Appends one round ("round_syndrome length {} must match n_checks {}" when
// its length is wrong; the history is then unchanged).
Status space_time_push_round(SpaceTimeDecoder& decoder, std::span<const uint8_t> round);

// Forgets every buffered round; the counters are kept.
void space_time_clear_history(SpaceTimeDecoder& decoder);

// What one decode placed besides the correction (for tests and tools).
struct SpaceTimeDecodeInfo {
    // Per check: 1 where the matching put a measurement error in the newest
    // round (always 0 for checks of other types).  The correction reproduces
    // the newest round XOR these flags, or the decode fell back.
    std::vector<uint8_t> newest_round_flags;
};

// One correction of n_qubits bytes for the buffered rounds.  Never fails;
// writes only the two atomics of the record.  Throws only std::bad_alloc.
std::vector<uint8_t> space_time_decode(const SpaceTimeDecoder& decoder, SpaceTimeDecodeInfo* info = nullptr);

// cost(x) = x * 65536 rounded half away from zero, saturated to int64, NaN -> 0.
int64_t space_time_matching_cost(double x);

}  // namespace velmor
