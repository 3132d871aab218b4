// The ambiguity-clustering decoder: min-sum belief propagation, then the
// qubits whose beliefs stay near zero are grouped into clusters through the
// checks they share, and each cluster is repaired on its own: small ones by
// the lightest flip pattern that satisfies the checks they touch, large ones
// by GF(2) elimination over the whole code with the cluster's qubits first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/check_lists.h"
#include "core/gf2.h"

namespace velmor {

struct AmbigRange {
    uint64_t start;
    uint64_t length;
};

struct AmbigQubitEdge {
    uint64_t check;
    uint64_t check_edge;  // position of the same entry in c2q_flat
};

// Built once, then only read.  Entries whose index is not below n_qubits stay
// in the check lists and in c2q_flat but take no part in anything.
struct AmbiguityClusterCore {
    CheckLists check_to_qubits;
    std::vector<AmbigRange> c2q_offsets;  // per check, into c2q_flat
    std::vector<AmbigRange> q2c_offsets;  // per qubit, into q2c_edges
    std::vector<uint32_t> c2q_flat;       // every entry, check after check
    std::vector<AmbigQubitEdge> q2c_edges;  // grouped by qubit, check order within a qubit
    std::vector<uint64_t> c2q_to_q2c;     // per c2q_flat entry; 0 for an ignored entry
    uint64_t n_qubits = 0;
    uint64_t n_checks = 0;
    double error_rate = 0.05;  // clamped to [1e-10, 0.9999999999]; NaN kept
    double ambig_threshold = 0.5;
    uint64_t max_cluster_size = 12;
    uint64_t bp_max_iterations = 200;
};

// Nothing is refused: empty checks and any index values are accepted.
// n_qubits defaults to the largest index + 1, or 1 when there is no index.
// std::bad_alloc when the per-qubit arrays cannot be allocated.
AmbiguityClusterCore build_ambig_cluster_core(CheckLists checks, std::optional<uint64_t> n_qubits,
                                              double error_rate, double ambig_threshold,
                                              uint64_t max_cluster_size);

// Counts over the decodes that used one scratch, for benchmarks and tuning.
struct AmbigStats {
    uint64_t shots = 0;
    uint64_t bp_sweeps = 0;          // summed over shots
    uint64_t bp_valid = 0;           // BP's hard decision already satisfied every check
    uint64_t clustered = 0;          // shots that went on to build clusters
    uint64_t exhaustive_clusters = 0;
    uint64_t gf2_clusters = 0;
};

// Per-decode buffers; they start empty and keep their capacity, so one
// scratch reused over a batch allocates only on its first shot.
struct AmbigScratch {
    std::vector<double> msg_c2q;     // per check-order edge
    std::vector<double> msg_q2c;     // per edge, kept in check order (read by the check pass)
    std::vector<double> beliefs;     // per qubit
    std::vector<uint8_t> is_ambiguous;
    std::vector<uint64_t> ambiguous;  // ascending
    std::vector<AmbigRange> adj_ranges;
    std::vector<uint64_t> adj;
    std::vector<uint64_t> adj_fill;
    std::vector<uint8_t> visited;
    std::vector<uint64_t> stack;
    std::vector<uint64_t> members;  // cluster after cluster
    std::vector<AmbigRange> cluster_ranges;
    std::vector<uint64_t> member_pos;  // UINT64_MAX when not in the current cluster
    std::vector<uint64_t> touching_checks;
    std::vector<uint8_t> flips;
    std::vector<uint64_t> repair_order;
    // Beyond the per-decode state above: each check's current XOR of the
    // correction, and the number of checks whose byte it does not match, so
    // validity after a repair costs the repaired qubits' checks only.
    std::vector<uint8_t> check_parity;
    uint64_t unsatisfied = 0;
    // The exhaustive repair's constraints, one per touching check.
    std::vector<uint32_t> row_mask;
    std::vector<uint8_t> row_rhs;
    AmbigStats stats;
};

// Writes the correction, one byte 0 or 1 per qubit, into `out`.  A syndrome
// that is not n_checks bytes, or an `out` that is not n_qubits bytes, gives
// all zeros.  Never fails; std::bad_alloc only when buffers cannot grow.
void ambig_cluster_decode(const AmbiguityClusterCore& core, std::span<const uint8_t> syndrome,
                          AmbigScratch& scratch, std::span<uint8_t> out);

// The lightest pattern Q over n_bits bits (at most 32) that makes every row
// parity(Q & mask[i]) equal bit 0 of rhs[i], the numerically smallest among
// equally light ones; nullopt when none does.  The exhaustive repair's
// search, done by solving the rows rather than testing every pattern.
std::optional<uint32_t> lightest_solution(std::span<const uint32_t> masks, std::span<const uint8_t> rhs,
                                          unsigned n_bits);

}  // namespace velmor
