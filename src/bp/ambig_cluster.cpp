/*
 * Decodes a syndrome on a parity-check code with min-sum belief propagation, then repairs the hard
 * decision cluster by cluster. Qubits whose final belief magnitude is below the ambiguity
 * threshold are linked when they share a check, and each connected cluster is repaired either by a
 * lightest-flip search (clusters up to max_cluster_size) or by GF(2) elimination with the
 * cluster's members ordered first. build_ambig_cluster_core builds both adjacency directions once
 * and is only read during decoding; all per-shot buffers live in AmbigScratch. Check parities and
 * the unsatisfied count are set by compute_parities and then kept current by flip_qubit, which is
 * how decoding knows it can stop after any cluster.
 */
#include "bp/ambig_cluster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "common/checked.h"
#include "common/thread_lease.h"

namespace velmor {
namespace {

// Marks both "no entry yet" for the argmin edge and "not a member of this cluster" in member_pos.
constexpr uint64_t kNone = UINT64_MAX;

// Sizes from input: an impossible size is an exhausted resource, not a
// length_error.
template <class T>
void assign_checked(std::vector<T>& v, uint64_t n, const T& value) {
    if (n > v.max_size()) throw std::bad_alloc();
    v.assign(static_cast<size_t>(n), value);
}

template <class T>
void resize_checked(std::vector<T>& v, uint64_t n) {
    if (n > v.max_size()) throw std::bad_alloc();
    v.resize(static_cast<size_t>(n));
}

// An overflowing sum of counts is reported the same way as a size the machine cannot hold.
uint64_t add_or_throw(uint64_t a, uint64_t b) {
    auto s = checked_add(a, b);
    if (!s) throw std::bad_alloc();
    return *s;
}

double clamp_error_rate(double p) {
    // Clamping keeps log((1 - p) / p) finite: p = 0 would give a prior of +infinity and p = 1 one
    // of -infinity. NaN is passed through unchanged.
    if (std::isnan(p)) return p;
    return std::min(std::max(p, 1e-10), 0.9999999999);
}

// The thread's GF(2) workspace, created on its first large cluster.
struct AmbigGf2Slot {
    Gf2Workspace ws;
    std::vector<uint8_t> result;
};

// ---------------------------------------------------------------------------
// Belief propagation

// Returns the number of sweeps run.
// Two liberties that leave every value bit-for-bit the same: the qubit pass
// starts from the belief of the previous sweep (the same sum of the same
// messages plus the prior; the prior itself before the first sweep), and the
// qubit-to-check messages are kept in check order so that the check pass
// reads them contiguously.
uint64_t run_min_sum(const AmbiguityClusterCore& core, std::span<const uint8_t> syndrome, AmbigScratch& s) {
    const uint64_t nq = core.n_qubits;
    const double p = core.error_rate;
    // A positive log-likelihood ratio favours "no error"; for p = 0.01 the prior is log 99, about
    // 4.6. Since c2q starts at 0 and beliefs at the prior, the first qubit pass sends the prior
    // along every edge.
    const double prior = std::log((1.0 - p) / p);
    // Both message arrays have one slot per c2q_flat entry, indexed by check-order position e; the
    // slots of out-of-range qubit entries are never written.
    assign_checked(s.msg_c2q, core.c2q_flat.size(), 0.0);
    assign_checked(s.msg_q2c, core.c2q_flat.size(), 0.0);
    assign_checked(s.beliefs, nq, prior);
    double* c2q = s.msg_c2q.data();
    double* q2c = s.msg_q2c.data();
    double* beliefs = s.beliefs.data();
    const AmbigQubitEdge* qe = core.q2c_edges.data();
    const AmbigRange* qr = core.q2c_offsets.data();
    const uint32_t* flat = core.c2q_flat.data();
    constexpr double kInf = std::numeric_limits<double>::infinity();

    uint64_t sweeps = 0;
    // The cap comes from the core (200 sweeps); the loop ends early after a sweep in which nothing
    // moved by 1e-6 or more.
    for (uint64_t it = 0; it < core.bp_max_iterations; ++it) {
        ++sweeps;
        // The sweep's residual is the largest change of any value it writes
        // (NaN changes not recorded), and it only matters whether it reaches
        // 1e-6: a flag says the same without a max chained through every write.
        bool moved = false;
        auto note = [&moved](double before, double after) { moved |= std::fabs(after - before) >= 1e-6; };
        // Qubit to check: (sum of incoming + prior) - own incoming.
        for (uint64_t q = 0; q < nq; ++q) {
            const AmbigRange r = qr[q];
            const double base = beliefs[q];
            for (uint64_t f = r.start; f < r.start + r.length; ++f) {
                const uint64_t e = qe[f].check_edge;
                const double v = base - c2q[e];
                note(q2c[e], v);
                q2c[e] = v;
            }
        }
        // Check to qubit: min-sum with the syndrome's bit 0 as the sign.
        // Written with selects rather than branches: which entry holds the
        // minimum is data, and mispredicted branches dominated the sweep.
        for (uint64_t c = 0; c < core.n_checks; ++c) {
            const AmbigRange r = core.c2q_offsets[c];
            if (r.length == 0) continue;
            double min1 = kInf, min2 = kInf;
            uint64_t argmin = kNone;
            uint64_t negatives = 0;
            for (uint64_t e = r.start; e < r.start + r.length; ++e) {
                // Entries naming a qubit at or beyond n_qubits take no part in the check.
                if (flat[e] >= nq) continue;
                const double m = q2c[e];
                const double a = std::fabs(m);
                const bool below1 = a < min1;
                const bool below2 = a < min2;
                // Keeps the two smallest magnitudes: a new minimum pushes the old one to second
                // place. For magnitudes 3, 1, 2 this ends with min1 = 1, min2 = 2 and argmin at
                // the entry holding 1.
                min2 = below1 ? min1 : (below2 ? a : min2);
                argmin = below1 ? e : argmin;
                min1 = below1 ? a : min1;
                negatives += m < 0.0;
            }
            // The outgoing sign is the parity of negative incoming messages XOR the syndrome's low
            // bit; below, each edge XORs its own sign back out so that it excludes itself.
            const uint64_t flip = (negatives & 1u) ^ (syndrome[c] & 1u);
            // With a single counted entry, min2 stays infinite and that entry receives 1e6; a
            // check whose entries are all out of range writes nothing.
            const double mag1 = min1 == kInf ? 1e6 : min1;
            const double mag2 = min2 == kInf ? 1e6 : min2;
            for (uint64_t e = r.start; e < r.start + r.length; ++e) {
                if (flat[e] >= nq) continue;
                // Each edge is given the minimum of the others: the argmin edge receives the
                // second minimum and every other edge the minimum.
                const double mag = e == argmin ? mag2 : mag1;  // >= 0: negation is the sign bit
                const uint64_t sign = (static_cast<uint64_t>(q2c[e] < 0.0) ^ flip) << 63;
                const double v = std::bit_cast<double>(std::bit_cast<uint64_t>(mag) ^ sign);
                note(c2q[e], v);
                c2q[e] = v;
            }
        }
        // Beliefs.
        for (uint64_t q = 0; q < nq; ++q) {
            const AmbigRange r = qr[q];
            double sum = 0.0;
            // The new belief sums every incoming message plus the prior, which the next sweep's
            // qubit pass starts from.
            for (uint64_t f = r.start; f < r.start + r.length; ++f) sum += c2q[qe[f].check_edge];
            const double b = sum + prior;
            note(beliefs[q], b);
            beliefs[q] = b;
        }
        if (!moved) break;
    }
    return sweeps;
}

// ---------------------------------------------------------------------------
// Validity, kept incrementally: check_parity[c] is the XOR of the correction
// over check c's counted entries, `unsatisfied` the number of checks whose
// syndrome byte (whole) differs from it.

void compute_parities(const AmbiguityClusterCore& core, std::span<const uint8_t> syndrome,
                      std::span<const uint8_t> out, AmbigScratch& s) {
    assign_checked(s.check_parity, core.n_checks, uint8_t{0});
    s.unsatisfied = 0;
    for (uint64_t c = 0; c < core.n_checks; ++c) {
        const AmbigRange r = core.c2q_offsets[c];
        uint8_t x = 0;
        for (uint64_t e = r.start; e < r.start + r.length; ++e) {
            const uint32_t q = core.c2q_flat[e];
            if (q < core.n_qubits) x ^= out[q];
        }
        s.check_parity[c] = x;
        // A syndrome byte above 1 can never equal a parity of 0 or 1, so that check stays
        // unsatisfied.
        s.unsatisfied += x != syndrome[c];
    }
}

void flip_qubit(const AmbiguityClusterCore& core, std::span<const uint8_t> syndrome, uint64_t q,
                std::span<uint8_t> out, AmbigScratch& s) {
    // q2c_edges has one entry per occurrence, so a qubit listed twice in a check toggles that
    // check twice and leaves it unchanged, as the XOR in compute_parities does.
    out[q] ^= 1;
    const AmbigRange r = core.q2c_offsets[q];
    for (uint64_t f = r.start; f < r.start + r.length; ++f) {
        const uint64_t c = core.q2c_edges[f].check;
        const bool was_ok = s.check_parity[c] == syndrome[c];
        s.check_parity[c] ^= 1;
        const bool now_ok = s.check_parity[c] == syndrome[c];
        // The count changes only when a check crosses between satisfied and unsatisfied.
        if (was_ok && !now_ok) ++s.unsatisfied;
        if (!was_ok && now_ok) --s.unsatisfied;
    }
}

// ---------------------------------------------------------------------------
// Clusters

void build_cluster_graph(const AmbiguityClusterCore& core, AmbigScratch& s) {
    // Builds the adjacency in compressed form in two passes: count each ambiguous qubit's
    // neighbours, turn the counts into ranges by prefix sums, then fill. A check with three
    // ambiguous entries adds 2 to each of them, which is 6 slots in all. A pair that shares two
    // checks is listed twice; the walk's visited flags absorb this.
    const uint64_t nq = core.n_qubits;
    assign_checked(s.adj_fill, nq, uint64_t{0});
    auto ambiguous_entries = [&](const AmbigRange& r, auto&& fn) {
        for (uint64_t e = r.start; e < r.start + r.length; ++e) {
            const uint32_t q = core.c2q_flat[e];
            if (q < nq && s.is_ambiguous[q]) fn(q);
        }
    };
    for (uint64_t c = 0; c < core.n_checks; ++c) {
        uint64_t k = 0;
        ambiguous_entries(core.c2q_offsets[c], [&](uint32_t) { ++k; });
        // A check with fewer than two ambiguous entries adds no edges, so an ambiguous qubit that
        // shares no check with another becomes a one-member cluster.
        if (k < 2) continue;
        ambiguous_entries(core.c2q_offsets[c], [&](uint32_t q) { s.adj_fill[q] = add_or_throw(s.adj_fill[q], k - 1); });
    }
    resize_checked(s.adj_ranges, nq);
    uint64_t total = 0;
    for (uint64_t q = 0; q < nq; ++q) {
        s.adj_ranges[q] = {total, s.adj_fill[q]};
        total = add_or_throw(total, s.adj_fill[q]);
        // From here adj_fill serves as each qubit's write cursor, starting at its range start.
        s.adj_fill[q] = s.adj_ranges[q].start;
    }
    resize_checked(s.adj, total);
    std::vector<uint64_t>& group = s.stack;  // free until the walk below
    for (uint64_t c = 0; c < core.n_checks; ++c) {
        group.clear();
        ambiguous_entries(core.c2q_offsets[c], [&](uint32_t q) { group.push_back(q); });
        if (group.size() < 2) continue;
        for (size_t i = 0; i < group.size(); ++i)
            for (size_t j = i + 1; j < group.size(); ++j) {
                const uint64_t a = group[i], b = group[j];
                s.adj[s.adj_fill[a]++] = b;
                s.adj[s.adj_fill[b]++] = a;
            }
    }
    // Cleared so the borrowed stack is empty again when it returns to its role in find_clusters.
    group.clear();
}

void find_clusters(const AmbiguityClusterCore& core, AmbigScratch& s) {
    assign_checked(s.visited, core.n_qubits, uint8_t{0});
    s.members.clear();
    s.cluster_ranges.clear();
    s.stack.clear();
    // Roots are taken in ascending qubit order. Qubits are marked when pushed, so each one is
    // pushed once, and each cluster's members sit contiguously in members, with their range in
    // cluster_ranges.
    for (uint64_t root : s.ambiguous) {
        if (s.visited[root]) continue;
        s.visited[root] = 1;
        s.stack.push_back(root);
        const uint64_t start = s.members.size();
        while (!s.stack.empty()) {
            const uint64_t x = s.stack.back();
            s.stack.pop_back();
            s.members.push_back(x);
            const AmbigRange r = s.adj_ranges[x];
            for (uint64_t i = r.start; i < r.start + r.length; ++i) {
                const uint64_t nb = s.adj[i];
                if (s.visited[nb]) continue;
                s.visited[nb] = 1;
                s.stack.push_back(nb);
            }
        }
        s.cluster_ranges.push_back({start, s.members.size() - start});
    }
}

// ---------------------------------------------------------------------------
// Repairs: each fills s.flips (one byte per member, all 0 when it finds nothing).

void exhaustive_repair(const AmbiguityClusterCore& core, std::span<const uint8_t> syndrome,
                       std::span<const uint64_t> members, AmbigScratch& s) {
    const uint64_t n = members.size();
    // Only the first 30 members receive mask bits, so this repair never flips any member beyond
    // position 29.
    const unsigned m = static_cast<unsigned>(std::min<uint64_t>(n, 30));
    s.touching_checks.clear();
    for (uint64_t q : members) {
        const AmbigRange r = core.q2c_offsets[q];
        for (uint64_t f = r.start; f < r.start + r.length; ++f) s.touching_checks.push_back(core.q2c_edges[f].check);
    }
    std::sort(s.touching_checks.begin(), s.touching_checks.end());
    // Sorting and removing duplicates leaves each touching check as exactly one constraint row.
    s.touching_checks.erase(std::unique(s.touching_checks.begin(), s.touching_checks.end()), s.touching_checks.end());
    // Each touching check becomes one constraint on the flips of the first m
    // members: parity(Q & mask) = syndrome byte XOR the check's current XOR.
    s.row_mask.clear();
    s.row_rhs.clear();
    for (uint64_t c : s.touching_checks) {
        if (syndrome[c] > 1) return;  // whole-byte comparison: no pattern can pass
        uint32_t mask = 0;
        const AmbigRange r = core.c2q_offsets[c];
        for (uint64_t e = r.start; e < r.start + r.length; ++e) {
            const uint32_t q = core.c2q_flat[e];
            if (q >= core.n_qubits) continue;
            // member_pos holds a position only for this cluster's members and kNone for every
            // other qubit, so p < m also excludes non-members.
            const uint64_t p = s.member_pos[q];
            if (p < m) mask ^= uint32_t{1} << p;
        }
        s.row_mask.push_back(mask);
        // check_parity reflects the current correction, including flips made by earlier clusters,
        // so this right-hand side is the change in parity still needed.
        s.row_rhs.push_back(static_cast<uint8_t>(syndrome[c] ^ s.check_parity[c]));
    }
    // When no pattern satisfies every row, flips stay all zero and the cluster is left as it is.
    auto q = lightest_solution(s.row_mask, s.row_rhs, m);
    if (!q) return;
    for (unsigned p = 0; p < m; ++p) s.flips[p] = (*q >> p) & 1u;
}

void gf2_repair(const AmbiguityClusterCore& core, std::span<const uint8_t> syndrome,
                std::span<const uint64_t> members, std::span<const uint8_t> out, AmbigScratch& s) {
    const uint64_t nq = core.n_qubits;
    s.repair_order.clear();
    s.repair_order.reserve(nq);
    s.repair_order.insert(s.repair_order.end(), members.begin(), members.end());
    for (uint64_t q = 0; q < nq; ++q)
        if (s.member_pos[q] == kNone) s.repair_order.push_back(q);
    ThreadLease<AmbigGf2Slot> slot;
    AmbigGf2Slot& g = *slot;
    assign_checked(g.result, nq, uint8_t{0});
    if (!gf2_eliminate_in_order(core.check_to_qubits, nq, syndrome, s.repair_order, out, g.ws, g.result)) return;
    // Only the members' differences from the current correction become flips; any change the
    // elimination makes to non-members is dropped.
    for (uint64_t p = 0; p < members.size(); ++p) s.flips[p] = out[members[p]] ^ g.result[members[p]];
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<uint32_t> lightest_solution(std::span<const uint32_t> masks_in, std::span<const uint8_t> rhs_in,
                                          unsigned n_bits) {
    // Bits beyond n_bits are masked off and only the low bit of each right-hand side counts, so
    // callers may pass raw masks and bytes.
    n_bits = std::min(n_bits, 32u);
    const uint32_t all = n_bits >= 32 ? UINT32_MAX : (uint32_t{1} << n_bits) - 1;
    std::vector<uint32_t> mask(masks_in.size());
    std::vector<uint8_t> rhs(rhs_in.size());
    for (size_t i = 0; i < mask.size(); ++i) {
        mask[i] = masks_in[i] & all;
        rhs[i] = rhs_in[i] & 1u;
    }
    // Reduced row-echelon form; the solution set is unchanged.
    std::vector<unsigned> pivot_bit;
    size_t rank = 0;
    // Gauss-Jordan elimination: each pivot bit is cleared from every other row, so the pivot rows
    // can be read off directly afterwards.
    for (unsigned b = 0; b < n_bits && rank < mask.size(); ++b) {
        const uint32_t bit = uint32_t{1} << b;
        size_t row = rank;
        while (row < mask.size() && !(mask[row] & bit)) ++row;
        if (row == mask.size()) continue;
        std::swap(mask[row], mask[rank]);
        std::swap(rhs[row], rhs[rank]);
        for (size_t i = 0; i < mask.size(); ++i)
            if (i != rank && (mask[i] & bit)) {
                mask[i] ^= mask[rank];
                rhs[i] ^= rhs[rank];
            }
        pivot_bit.push_back(b);
        ++rank;
    }
    // A row that is now all zeros but has a right-hand side of 1 reads 0 = 1, so the system has no
    // solution.
    for (size_t i = rank; i < mask.size(); ++i)
        if (rhs[i]) return std::nullopt;
    // The particular solution sets every free bit to 0 and each pivot bit to its row's right-hand
    // side.
    uint32_t particular = 0;
    uint32_t pivots = 0;
    for (size_t k = 0; k < rank; ++k) {
        pivots |= uint32_t{1} << pivot_bit[k];
        if (rhs[k]) particular |= uint32_t{1} << pivot_bit[k];
    }
    if (particular == 0) return 0u;  // Q = 0 passes
    std::vector<uint32_t> basis;
    for (unsigned f = 0; f < n_bits; ++f) {
        if (pivots >> f & 1u) continue;
        // Setting free bit f and the pivot bit of every row containing f gives a null-space
        // vector; XORing it into any solution keeps every row satisfied.
        uint32_t v = uint32_t{1} << f;
        for (size_t k = 0; k < rank; ++k)
            if (mask[k] >> f & 1u) v |= uint32_t{1} << pivot_bit[k];
        basis.push_back(v);
    }
    auto lighter = [](uint32_t a, uint32_t b) {
        const int pa = std::popcount(a), pb = std::popcount(b);
        return pa < pb || (pa == pb && a < b);
    };
    // Either walk the whole solution space (2^free) or test patterns by
    // increasing weight, ascending within a weight, up to the rank (a solution
    // of weight <= rank exists): whichever is fewer steps.
    const unsigned free_vars = static_cast<unsigned>(basis.size());
    // by_weight estimates the cost of the weight search as the sum of C(n_bits, w) for w up to
    // rank, times rank row checks per pattern. For n_bits = 10 and rank = 2 this is (1 + 10 + 45)
    // * 2 = 112, fewer than the 2^8 = 256 solutions from 8 free bits.
    double by_weight = 0, binom = 1;
    for (unsigned w = 0; w <= rank; ++w) {
        by_weight += binom;
        binom = binom * (n_bits - w) / (w + 1);
    }
    by_weight *= static_cast<double>(std::max<size_t>(rank, 1));
    if (std::ldexp(1.0, static_cast<int>(free_vars)) <= by_weight) {
        // Gray-code order: the lowest set bit of i picks the basis vector to toggle, so each of
        // the 2^free solutions is visited once at the cost of one XOR. Ties go to the smaller
        // value.
        uint32_t x = particular, best = particular;
        const uint64_t count = uint64_t{1} << free_vars;
        for (uint64_t i = 1; i < count; ++i) {
            x ^= basis[static_cast<size_t>(std::countr_zero(i))];
            if (lighter(x, best)) best = x;
        }
        return best;
    }
    auto passes = [&](uint32_t qv) {
        for (size_t k = 0; k < rank; ++k)
            if ((std::popcount(qv & mask[k]) & 1) != rhs[k]) return false;
        return true;
    };
    const uint64_t limit = uint64_t{1} << n_bits;
    // Weight 0 is skipped because a nonzero particular solution means Q = 0 fails. The first
    // pattern that passes is the lightest and, within its weight, the smallest value, which is the
    // same order as lighter.
    for (unsigned w = 1; w <= n_bits; ++w) {
        // Gosper's hack: the next larger value with the same number of bits.
        for (uint64_t v = (uint64_t{1} << w) - 1; v < limit;) {
            if (passes(static_cast<uint32_t>(v))) return static_cast<uint32_t>(v);
            const uint64_t t = v | (v - 1);
            // For v = 0b011: t = 0b011 and t + 1 = 0b100, so the result is 0b100 | (0b011 >> 1) =
            // 0b101.
            v = (t + 1) | (((~t & (t + 1)) - 1) >> (std::countr_zero(v) + 1));
        }
    }
    return particular;  // unreachable: the particular solution passes
}

AmbiguityClusterCore build_ambig_cluster_core(CheckLists checks, std::optional<uint64_t> n_qubits,
                                              double error_rate, double ambig_threshold,
                                              uint64_t max_cluster_size) {
    AmbiguityClusterCore core;
    core.n_checks = checks.size();
    // A given qubit count is used as is; otherwise it is the largest index plus 1, and 1 when
    // there are no entries.
    uint64_t nq = 1;
    if (n_qubits) {
        nq = *n_qubits;
    } else {
        bool any = false;
        uint64_t largest = 0;
        for (const auto& c : checks)
            for (uint32_t q : c) {
                largest = std::max<uint64_t>(largest, q);
                any = true;
            }
        if (any) nq = largest + 1;
    }
    // Per-qubit offsets for a count that one large index can set: refuse what
    // the machine cannot hold before allocating.
    require_memory(mul_or_bad_alloc(nq, sizeof(AmbigRange)));
    core.n_qubits = nq;
    core.error_rate = clamp_error_rate(error_rate);
    core.ambig_threshold = ambig_threshold;
    core.max_cluster_size = max_cluster_size;
    core.bp_max_iterations = 200;

    uint64_t entries = 0;
    for (const auto& c : checks) entries += c.size();  // each check is in memory already
    resize_checked(core.c2q_offsets, core.n_checks);
    resize_checked(core.c2q_flat, entries);
    assign_checked(core.c2q_to_q2c, entries, uint64_t{0});
    assign_checked(core.q2c_offsets, nq, AmbigRange{0, 0});
    uint64_t at = 0, counted = 0;
    for (uint64_t c = 0; c < core.n_checks; ++c) {
        // Check ranges keep every entry, even out-of-range indices, so message slots line up with
        // c2q_flat; qubit lengths count only in-range entries.
        core.c2q_offsets[c] = {at, checks[c].size()};
        for (uint32_t q : checks[c]) {
            core.c2q_flat[at++] = q;
            if (q < nq) {
                ++core.q2c_offsets[q].length;
                ++counted;
            }
        }
    }
    uint64_t start = 0;
    // Prefix sums: lengths 2, 1, 3 give starts 0, 2, 3.
    for (uint64_t q = 0; q < nq; ++q) {
        core.q2c_offsets[q].start = start;
        start += core.q2c_offsets[q].length;
        core.q2c_offsets[q].length = 0;  // refilled below as the placement cursor
    }
    resize_checked(core.q2c_edges, counted);
    for (uint64_t c = 0; c < core.n_checks; ++c) {
        const AmbigRange r = core.c2q_offsets[c];
        for (uint64_t e = r.start; e < r.start + r.length; ++e) {
            const uint32_t q = core.c2q_flat[e];
            if (q >= nq) continue;
            AmbigRange& qr = core.q2c_offsets[q];
            const uint64_t slot = qr.start + qr.length++;
            // Each qubit-side edge records its check and its check-order position e, which is how
            // the qubit passes reach messages stored by e; c2q_to_q2c maps back and stays 0 for
            // out-of-range entries.
            core.q2c_edges[slot] = {c, e};
            core.c2q_to_q2c[e] = slot;
        }
    }
    // The checks are moved in only after the loops above have finished reading them.
    core.check_to_qubits = std::move(checks);
    return core;
}

void ambig_cluster_decode(const AmbiguityClusterCore& core, std::span<const uint8_t> syndrome,
                          AmbigScratch& s, std::span<uint8_t> out) {
    const uint64_t nq = core.n_qubits;
    // Sizes that do not match the core leave an all-zero correction and count no shot in the
    // stats.
    if (syndrome.size() != core.n_checks || out.size() != nq) {
        std::fill(out.begin(), out.end(), uint8_t{0});
        return;
    }
    ++s.stats.shots;
    s.stats.bp_sweeps += run_min_sum(core, syndrome, s);

    assign_checked(s.is_ambiguous, nq, uint8_t{0});
    s.ambiguous.clear();
    for (uint64_t q = 0; q < nq; ++q) {
        const double b = s.beliefs[q];
        // NaN beliefs fail both tests, so such a qubit is neither ambiguous nor in error.
        if (std::fabs(b) < core.ambig_threshold) {
            s.is_ambiguous[q] = 1;
            s.ambiguous.push_back(q);
        }
        out[q] = b < 0.0;
    }
    compute_parities(core, syndrome, out, s);
    s.stats.bp_valid += s.unsatisfied == 0;
    // Clustering runs only when the hard decision is invalid and there is at least one ambiguous
    // qubit.
    if (s.unsatisfied == 0 || s.ambiguous.empty()) return;
    ++s.stats.clustered;

    build_cluster_graph(core, s);
    find_clusters(core, s);
    assign_checked(s.member_pos, nq, kNone);
    for (const AmbigRange& cr : s.cluster_ranges) {
        std::span<const uint64_t> members{s.members.data() + cr.start, static_cast<size_t>(cr.length)};
        for (uint64_t p = 0; p < members.size(); ++p) s.member_pos[members[p]] = p;
        assign_checked(s.flips, members.size(), uint8_t{0});
        // Clusters above max_cluster_size go to elimination; those at or below it go to the
        // lightest-flip search.
        if (members.size() > core.max_cluster_size) {
            ++s.stats.gf2_clusters;
            gf2_repair(core, syndrome, members, out, s);
        } else {
            ++s.stats.exhaustive_clusters;
            exhaustive_repair(core, syndrome, members, s);
        }
        // Positions are reset before the next cluster so that its masks see only its own members.
        for (uint64_t q : members) s.member_pos[q] = kNone;
        // Flips go through flip_qubit so that parities stay current for the right-hand sides of
        // later clusters, and once every check is satisfied the remaining clusters are left
        // untouched.
        for (uint64_t p = 0; p < members.size(); ++p)
            if (s.flips[p]) flip_qubit(core, syndrome, members[p], out, s);
        if (s.unsatisfied == 0) return;
    }
}

}  // namespace velmor
