// The sparse blossom decoder: matching on integer edge costs.  Every pair of
// defects is priced by a shortest-path search over the check graph (edges are
// the qubits shared by two checks), defects on boundary checks are priced
// against the boundary, the dense matcher pairs them, and the qubits along
// the chosen paths are flipped.  A syndrome it cannot explain (no candidate
// pairing, or a correction that fails a check) is answered by an embedded
// BlossomDecoder, and the fallback counter says so.
//
// Costs are integers 1 .. 100000 derived from per-qubit values through the
// record's fixed-point scale; per-call values can stand in for the record's
// own for a single decode without changing the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoder_interface.h"
#include "matching/blossom.h"

namespace velmor {

class SparseSearchCache;

struct SparseGraphEdge {
    uint64_t neighbour;    // check at the other end
    uint64_t observables;  // 1 << (qubit mod 64)
    uint32_t cost;         // cost when the qubit has no value: always 1
    uint32_t qubit;
    uint32_t slot;         // index of `qubit` in the record's edge_qubits
};

// A possible pairing: `second` > `first`, or kBoundaryMarker.
struct PairCandidate {
    uint64_t first;
    uint64_t second;
    uint32_t distance;
};

inline constexpr uint64_t kBoundaryMarker = UINT64_MAX;
inline constexpr uint32_t kMaxSparseCost = 100000;
inline constexpr double kDefaultWeightScale = 1000.0;
inline constexpr double kNoCostWeight = -1.0;

class SparseBlossomDecoder final : public Decoder {
public:
    std::vector<std::vector<SparseGraphEdge>> adjacency;  // per check, in build order
    std::vector<uint8_t> boundary_checks;  // 1: some qubit touches this check and no other
    uint64_t n_checks = 0;
    BlossomDecoder fallback_decoder;
    CheckLists check_to_qubits;
    // Per qubit (n_qubits entries): 1000 / w for a construction weight w that
    // is finite and > 0, kNoCostWeight otherwise.  Never changed by a decode.
    std::vector<double> cost_weights;
    // Shared by every copy of the record.
    std::shared_ptr<std::atomic<uint64_t>> decode_count;
    std::shared_ptr<std::atomic<uint64_t>> fallback_count;
    uint64_t n_qubits = 0;
    // Change only through sparse_blossom_set_weight_scale, which keeps
    // edge_costs in step.
    double weight_scale = kDefaultWeightScale;
    // Distinct qubits carried by some edge, ascending; an edge's slot indexes
    // this list and edge_costs.
    std::vector<uint32_t> edge_qubits;
    // Cost of each slot under cost_weights and weight_scale.
    std::vector<uint32_t> edge_costs;
    // Every qubit below n_qubits is named at most twice in all check lists,
    // so a correction built from paths sets an even number of parities: a
    // shot with an odd defect count, or a byte other than 0 and 1, can only
    // be answered by the fallback, and goes there at once.
    bool parity_even = false;
    // Connected part of each check in the check graph (for the early
    // fallback's outcome: whether any pairing would have been offered).
    std::vector<uint32_t> component;
    // Complete searches under edge_costs, per source check, filled on first
    // use and shared by every copy until the costs change (replaced then).
    // Per-call costs search live.  Absent: every search runs live.
    std::shared_ptr<const SparseSearchCache> search_cache;

    // sparse_blossom_decode.  The interface has no failure channel, so a
    // syndrome that is not n_checks bytes throws std::length_error (the
    // binding turns it into the internal-failure exception).
    std::vector<uint8_t> decode(std::span<const uint8_t> syndrome) const override;
    // The same decode; copies min(out.size(), n_qubits) bytes, the rest of
    // `out` untouched.
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const override;
};

// The cost rule for one per-qubit value w (kNoCostWeight or any negative or
// NaN value: no value): no value -> 1; 0 -> 100000; otherwise
// trunc(clamp(scale / w, 0, 4294967295)) limited to 1 .. 100000.
uint32_t sparse_weight_cost(double w, double weight_scale);

// The cost of an edge under the record's values and scale.
inline uint32_t sparse_edge_cost(const SparseBlossomDecoder& d, const SparseGraphEdge& e) {
    return d.edge_costs[e.slot];
}

// Builds the record.  n_qubits absent: largest index + 1 (1 with no index);
// a given value is taken as it is.  Weight i is kept for qubit i < n_qubits
// when finite and > 0.  Fails only with zero checks (kBlossomNoChecks, an
// internal failure); throws std::bad_alloc when a size cannot be allocated.
Result<SparseBlossomDecoder> build_sparse_blossom_decoder(CheckLists check_to_qubits,
                                                          std::optional<uint64_t> n_qubits,
                                                          std::optional<std::vector<double>> edge_weights);

// A fresh search cache for the record's current costs (nullptr when the
// graph is too large for one); `budget` in bytes.
std::shared_ptr<const SparseSearchCache> make_sparse_search_cache(const SparseBlossomDecoder& d,
                                                                  size_t budget = kSearchCacheBudget);
// Bytes held by the record's search cache (0 without one).
size_t sparse_search_cache_bytes(const SparseBlossomDecoder& d);

// Stores the scale when 0 < scale < +inf and reprices the edges; otherwise
// nothing changes.  Returns whether it was stored.
bool sparse_blossom_set_weight_scale(SparseBlossomDecoder& d, double scale);

// What one decode did (tests and benchmarks).
struct SparseDecodeInfo {
    enum class Outcome {
        NoDefects,     // all zero, no search
        Matched,       // the matching correction reproduced the syndrome
        NoCandidates,  // fallback: nothing to pair
        Unverified,    // fallback: the correction failed a check
    };
    uint64_t n_defects = 0;
    uint64_t n_candidates = 0;  // 0 when the shot went to the fallback at once
    Outcome outcome = Outcome::NoDefects;
    bool fell_back() const { return outcome == Outcome::NoCandidates || outcome == Outcome::Unverified; }
};

// Text of the length precondition's failure (left: syndrome bytes, right: n_checks).
std::string sparse_length_failure(uint64_t left, uint64_t right);

// n_qubits bytes.  Fails (internal failure, counters untouched) when the
// syndrome is not n_checks bytes; otherwise counts the decode, and the
// fallback when the embedded blossom decoder answers.  Thread-safe.
Result<std::vector<uint8_t>> sparse_blossom_decode(const SparseBlossomDecoder& d, std::span<const uint8_t> syndrome,
                                                   SparseDecodeInfo* info = nullptr);

// Decodes with `overrides` (qubit, value) as the only per-qubit values for
// this one decode (later pairs for a qubit replace earlier ones; values for
// qubits that no edge carries change nothing) and copies min(out.size(),
// n_qubits) bytes into `out`.  The record is not changed, so its own values
// apply again to every later decode, also after a failure.  The length
// precondition, counters and fallback are those of sparse_blossom_decode
// (the fallback decodes with the construction weights).  Callers that share
// the record hold it exclusively, as the Python class does.
Status sparse_blossom_decode_with_weights(const SparseBlossomDecoder& d, std::span<const uint8_t> syndrome,
                                          std::span<const std::pair<uint32_t, double>> overrides,
                                          std::span<uint8_t> out, SparseDecodeInfo* info = nullptr);

// n_shots x n_qubits bytes, row i = sparse_blossom_decode of bytes
// [i n_checks, (i + 1) n_checks), on the process-wide pool (tasks of at least
// one shot).  Fails (internal failure, nothing decoded) when n_qubits is 0
// or `syndromes` holds fewer than n_shots x n_checks bytes.
Result<std::vector<uint8_t>> sparse_blossom_batch_decode(const SparseBlossomDecoder& d,
                                                         std::span<const uint8_t> syndromes, uint64_t n_shots);
// The same into `out` (exactly n_shots x n_qubits bytes, every byte written).
Status sparse_blossom_batch_decode_into(const SparseBlossomDecoder& d, std::span<const uint8_t> syndromes,
                                        uint64_t n_shots, std::span<uint8_t> out);

}  // namespace velmor
