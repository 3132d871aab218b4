/*
 * Runs belief propagation over the bipartite graph of checks and qubits, and builds the read-only
 * core that graph needs. `build_bposd_decoder` turns the check lists into flat edge arrays in two
 * orders, by check and by qubit, plus maps between them, so messages stored in one order can be
 * read from the other. `bp_run` computes the prior, grows and resets the workspace, then calls
 * `bp_sweep` until the largest belief change drops below 1e-6 or the sweep limit is reached. Each
 * sweep first derives every qubit-to-check message from the previous check-to-qubit messages, then
 * the reverse messages and beliefs. The phi lookup table is built on first use and shared by all
 * callers.
 */
#include "bp/bp_osd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "common/checked.h"
#include "common/stop.h"
#include "common/fmt.h"

namespace velmor {
namespace {

// Bounds for the error rate, so that ln((1 - p) / p) stays finite at both ends.
constexpr double kMinErrorRate = 1e-10;
constexpr double kMaxErrorRate = 0.9999999999;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Stored in place of an infinite message magnitude.
constexpr double kMaxMessage = 1e6;

// The table samples phi on [0.25, 20] at 65,536 evenly spaced points, so index 65535 lands exactly
// on 20 (0.25 + 65535 * 19.75 / 65535).
constexpr size_t kPhiEntries = 65536;
constexpr double kPhiLow = 0.25;
constexpr double kPhiHigh = 20.0;
constexpr double kPhiStep = 19.75 / 65535.0;

double clamp_error_rate(double p) { return std::clamp(p, kMinErrorRate, kMaxErrorRate); }

// Built by a function-local static, which the language initialises once even under concurrent
// first calls; the array is never freed. Entry i holds phi(0.25 + i * kPhiStep).
const double* phi_table() {
    static const double* const table = [] {
        auto* t = new double[kPhiEntries];
        for (size_t i = 0; i < kPhiEntries; ++i)
            t[i] = -std::log(std::tanh((static_cast<double>(i) * kPhiStep + 0.25) * 0.5));
        return t;
    }();
    return table;
}

// `table` may be null only when x is outside [0.25, 20), which `bp_phi` relies on. Inside the
// range it interpolates linearly between neighbouring entries: for x = 0.25 + 2.5 * kPhiStep, t =
// 2.5 and i = 2, giving table[2] + 0.5 * (table[3] - table[2]).
inline double phi_with(const double* table, double x) {
    if (x >= kPhiHigh) return 0.0;  // +inf included
    if (x >= kPhiLow) {
        double t = (x - kPhiLow) / kPhiStep;
        // Every x below 20 lands at or below 65534; the clamp only guards the
        // table's end against a rounding surprise.
        size_t i = std::min<size_t>(static_cast<size_t>(t), kPhiEntries - 2);
        return table[i] + (table[i + 1] - table[i]) * (t - static_cast<double>(i));
    }
    // Below the table's range phi is computed directly; 0 and NaN fail every comparison above and
    // this one, so both give +inf.
    if (x > 0.0) return -std::log(std::tanh(x * 0.5));
    return kInf;
}

// An infinite magnitude arises when the sum of the other edges' phis is 0, for example on a check
// with a single edge; capping it at 1e6 keeps later belief sums finite.
inline double signed_message(double magnitude, bool negative) {
    if (std::isinf(magnitude)) magnitude = kMaxMessage;
    return negative ? -magnitude : magnitude;
}

// Throws bad_alloc when a count read from input cannot become a vector length.
template <class V>
void ensure_size(V& v, uint64_t n) {
    // Only grows, so capacity and old contents beyond the new need survive.
    if (n > v.max_size()) throw std::bad_alloc();
    if (v.size() < n) v.resize(static_cast<size_t>(n));
}

// Unlike `ensure_size`, sets the exact length and overwrites every element.
template <class V, class T>
void assign_exact(V& v, uint64_t n, T value) {
    if (n > v.max_size()) throw std::bad_alloc();
    v.assign(static_cast<size_t>(n), value);
}

// msg_q2c[f] = prior + (sum of the other incoming messages in list order).
// The skip-one sums share their prefix: the prefix is accumulated left to
// right exactly as the skip loop would, then the tail is added on.
void qubit_to_check_step(const BpOsdCore& core, BpOsdWorkspace& ws, double llr_prior) {
    const double* c2q = ws.msg_c2q.data();
    double* q2c = ws.msg_q2c.data();
    // Holds one qubit's incoming messages, so it needs at least max_degree entries;
    // `bposd_workspace_prepare` provides that.
    double* gathered = ws.bp_scratch.data();
    const uint64_t* q2c_edge = core.q2c_edge.data();
    for (uint64_t q = 0; q < core.n_qubits; ++q) {
        const uint64_t start = core.q2c_offsets[q].start;
        const uint64_t len = core.q2c_offsets[q].len;
        // `c2q` is indexed by check-order edge, so each of the qubit's edges goes through
        // `q2c_edge` to reach it.
        for (uint64_t s = 0; s < len; ++s) gathered[s] = c2q[q2c_edge[start + s]];
        double prefix = 0.0;
        // Quadratic in the qubit's degree, so the summation order is fixed. For three inputs g0,
        // g1, g2, the outputs are prior + (g1 + g2), prior + (g0 + g2) and prior + (g0 + g1).
        for (uint64_t s = 0; s < len; ++s) {
            double sum = prefix;
            for (uint64_t j = s + 1; j < len; ++j) sum += gathered[j];
            q2c[start + s] = llr_prior + sum;
            prefix += gathered[s];
        }
    }
}

// Gathers the check's incoming messages into `in` and returns whether an odd
// number of them is negative (0 and -0 count as positive).
inline bool gather_check(const uint64_t* c2q_edge, const double* q2c, uint64_t start, uint64_t len, double* in) {
    bool odd = false;
    for (uint64_t k = 0; k < len; ++k) {
        const double m = q2c[c2q_edge[start + k]];
        in[k] = m;
        odd ^= (m < 0.0);
    }
    return odd;
}

inline void phi_of_magnitudes(const double* table, const double* in, uint64_t len, double* phis) {
    for (uint64_t k = 0; k < len; ++k) phis[k] = phi_with(table, std::fabs(in[k]));
}

// Sum of phis over the check's edges other than k, in list order.
inline double skip_sum(const double* phis, uint64_t len, uint64_t k, double prefix) {
    double sum = prefix;
    for (uint64_t j = k + 1; j < len; ++j) sum += phis[j];
    return sum;
}

// Flooding schedule: all qubit-to-check messages come from the previous sweep's check messages,
// then all check messages are recomputed, then the beliefs. The return value is the largest change
// of any belief in this sweep.
double flooding_sweep(const BpOsdCore& core, std::span<const uint8_t> syndrome, BpOsdWorkspace& ws,
                      double llr_prior, bool exact) {
    qubit_to_check_step(core, ws, llr_prior);

    double* c2q = ws.msg_c2q.data();
    const double* q2c = ws.msg_q2c.data();
    const uint64_t* c2q_edge = core.c2q_edge.data();
    if (exact) {
        const double* table = phi_table();
        double* phis = ws.edge_phi.data();
        double* in = ws.edge_in.data();
        for (uint64_t c = 0; c < core.n_checks; ++c) {
            const uint64_t start = core.c2q_offsets[c].start;
            const uint64_t len = core.c2q_offsets[c].len;
            // Only a syndrome byte equal to 1 flips the sign; any other value counts as 0.
            const bool flip = syndrome[c] == 1;
            const bool odd = gather_check(c2q_edge, q2c, start, len, in);
            phi_of_magnitudes(table, in, len, phis);
            double prefix = 0.0;
            for (uint64_t k = 0; k < len; ++k) {
                const double magnitude = phi_with(table, skip_sum(phis, len, k, prefix));
                // XOR with the edge's own sign removes it from the parity, giving the sign of the
                // product of the other edges. For incoming signs (-, +, -), odd is false, so edge
                // 0 gets negative (the product of + and -); a syndrome of 1 makes it positive.
                c2q[start + k] = signed_message(magnitude, odd ^ (in[k] < 0.0) ^ flip);
                prefix += phis[k];
            }
        }
    } else {
        double* in = ws.edge_in.data();
        for (uint64_t c = 0; c < core.n_checks; ++c) {
            const uint64_t start = core.c2q_offsets[c].start;
            const uint64_t len = core.c2q_offsets[c].len;
            const bool flip = syndrome[c] == 1;
            const bool odd = gather_check(c2q_edge, q2c, start, len, in);
            // Smallest and second smallest magnitude: the minimum over the
            // other edges is the second one exactly at the first minimum.
            double min1 = kInf, min2 = kInf;
            // `len` acts as a no-minimum marker. It stays there only if every magnitude is
            // infinite, and then both minima are inf and the messages are capped.
            uint64_t arg1 = len;
            for (uint64_t k = 0; k < len; ++k) {
                const double a = std::fabs(in[k]);
                if (a < min1) {
                    min2 = min1;
                    min1 = a;
                    arg1 = k;
                } else if (a < min2) {
                    min2 = a;
                }
            }
            for (uint64_t k = 0; k < len; ++k) {
                const double magnitude = k == arg1 ? min2 : min1;
                c2q[start + k] = signed_message(magnitude, odd ^ (in[k] < 0.0) ^ flip);
            }
        }
    }

    // beliefs[q] still holds the previous sweep's value, or llr_prior after `bp_init_messages`, so
    // the residual compares consecutive sweeps.
    double residual = 0.0;
    const uint64_t* q2c_edge = core.q2c_edge.data();
    double* beliefs = ws.beliefs.data();
    for (uint64_t q = 0; q < core.n_qubits; ++q) {
        const uint64_t start = core.q2c_offsets[q].start;
        const uint64_t len = core.q2c_offsets[q].len;
        double sum = 0.0;
        for (uint64_t s = 0; s < len; ++s) sum += c2q[q2c_edge[start + s]];
        double b = llr_prior + sum;
        residual = std::max(residual, std::fabs(b - beliefs[q]));
        beliefs[q] = b;
    }
    return residual;
}

// Processes checks one at a time, updating beliefs as it goes. The qubit-to-check messages are
// still computed once, up front, from the previous sweep's check messages. The residual is the
// largest single-edge change to a belief, not the net change per qubit.
double relay_sweep(const BpOsdCore& core, std::span<const uint8_t> syndrome, BpOsdWorkspace& ws,
                   double llr_prior) {
    qubit_to_check_step(core, ws, llr_prior);

    const double* table = phi_table();
    double* c2q = ws.msg_c2q.data();
    const double* q2c = ws.msg_q2c.data();
    double* beliefs = ws.beliefs.data();
    // New messages are kept apart so `c2q` still holds the old message when the belief update
    // reads it.
    double* fresh = ws.bp_scratch.data();
    double* phis = ws.edge_phi.data();
    double* in = ws.edge_in.data();
    const uint64_t* c2q_edge = core.c2q_edge.data();
    const uint32_t* c2q_flat = core.c2q_flat.data();
    double residual = 0.0;
    for (uint64_t c = 0; c < core.n_checks; ++c) {
        const uint64_t start = core.c2q_offsets[c].start;
        const uint64_t len = core.c2q_offsets[c].len;
        const bool flip = syndrome[c] == 1;
        const bool odd = gather_check(c2q_edge, q2c, start, len, in);
        phi_of_magnitudes(table, in, len, phis);
        double prefix = 0.0;
        for (uint64_t k = 0; k < len; ++k) {
            const double magnitude = phi_with(table, skip_sum(phis, len, k, prefix));
            const double message = signed_message(magnitude, odd ^ (in[k] < 0.0) ^ flip);
            fresh[k] = message;
            const uint32_t q = c2q_flat[start + k];
            const double old = beliefs[q];
            // Swapping the edge's old message for the new one keeps each belief equal to the prior
            // plus its current incoming messages. That holds as long as beliefs started at
            // llr_prior with all messages at zero.
            const double b = (old - c2q[start + k]) + message;
            beliefs[q] = b;
            residual = std::max(residual, std::fabs(b - old));
            prefix += phis[k];
        }
        // A message that changed by at most 1e-12 keeps its stored value.
        for (uint64_t k = 0; k < len; ++k)
            if (std::fabs(fresh[k] - c2q[start + k]) > 1e-12) c2q[start + k] = fresh[k];
    }
    return residual;
}

}  // namespace

Result<BpMethod> parse_bp_method(std::optional<std::string_view> text) {
    // A missing text selects the exact method.
    if (!text || *text == "exact") return BpMethod::exact;
    if (*text == "min_sum") return BpMethod::min_sum;
    if (*text == "relay") return BpMethod::relay;
    return fail("bp_method must be \"exact\" or \"min_sum\", got " + debug_quote(*text));
}

double bp_phi(double x) {
    // The table is only needed (and built) for arguments inside its range.
    if (x >= kPhiLow && x < kPhiHigh) return phi_with(phi_table(), x);
    return phi_with(nullptr, x);
}

// Calling this builds the shared table if no earlier call has.
std::span<const double> bp_phi_table() { return {phi_table(), kPhiEntries}; }

Result<BpOsdCore> build_bposd_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                      BpMethod bp_method, uint64_t osd_order, double error_rate) {
    if (check_to_qubits.empty()) return fail("check_to_qubits must be non-empty");
    for (const auto& check : check_to_qubits)
        if (check.empty()) return fail("All checks must be non-empty");
    // NaN and infinities become 0.1; finite rates are clamped to [kMinErrorRate, kMaxErrorRate].
    error_rate = std::isfinite(error_rate) ? clamp_error_rate(error_rate) : 0.1;

    uint32_t largest = 0;
    uint64_t n_edges = 0;
    for (const auto& check : check_to_qubits) {
        for (uint32_t q : check) {
            if (q == UINT32_MAX) return fail("qubit index u32::MAX is reserved");
            largest = std::max(largest, q);
        }
        // Entry positions are stored in 32 bits.
        if (check.size() > UINT32_MAX) throw std::bad_alloc();
        n_edges += check.size();  // bounded by the memory the lists occupy
    }
    // A given n_qubits below largest + 1 fails: lists {{0, 5}} with n_qubits 4 report index 5
    // against 4, largest allowed 3.
    const uint64_t n = n_qubits ? *n_qubits : uint64_t{largest} + 1;
    if (largest >= n) {
        return fail(format_message("qubit index {} >= n_qubits {} (largest allowed index is {})",
                                   {std::to_string(largest), std::to_string(n), std::to_string(n == 0 ? 0 : n - 1)}));
    }

    // A single large index (or n_qubits) asks for per-qubit lists of any size:
    // refuse what the machine cannot hold before touching any of it.
    require_memory(bposd_core_bytes(n, check_to_qubits.size(), n_edges));

    BpOsdCore core;
    core.n_qubits = n;
    core.n_checks = check_to_qubits.size();
    core.error_rate = error_rate;
    core.osd_order = osd_order;
    core.bp_method = bp_method;

    // Qubit degrees first (counted in the offsets), so every list is
    // allocated once.
    ensure_size(core.q2c_offsets, n);
    // Degrees are counted in len before the starts are laid out; a qubit repeated within one check
    // counts once per occurrence.
    for (const auto& check : check_to_qubits)
        for (uint32_t q : check) ++core.q2c_offsets[q].len;
    ensure_size(core.qubit_to_checks, n);
    uint64_t max_degree = 0;
    uint64_t start = 0;
    for (uint64_t q = 0; q < n; ++q) {
        const uint64_t degree = core.q2c_offsets[q].len;
        if (degree > UINT32_MAX) throw std::bad_alloc();  // slots are stored in 32 bits
        core.qubit_to_checks[q].reserve(degree);
        core.q2c_offsets[q].start = start;
        start += degree;
        max_degree = std::max(max_degree, degree);
    }
    // Check indices are stored in 32 bits.
    if (check_to_qubits.size() > uint64_t{UINT32_MAX} + 1) throw std::bad_alloc();
    core.c2q_offsets.resize(check_to_qubits.size());
    start = 0;
    for (size_t c = 0; c < check_to_qubits.size(); ++c) {
        core.c2q_offsets[c] = {start, check_to_qubits[c].size()};
        start += check_to_qubits[c].size();
        // Covers both qubit and check degrees, so one max_degree-sized scratch buffer fits either
        // kind of list.
        max_degree = std::max<uint64_t>(max_degree, check_to_qubits[c].size());
    }

    core.c2q_pos.resize(n_edges);
    core.q2c_pos.resize(n_edges);
    core.c2q_flat.resize(n_edges);
    core.q2c_flat.resize(n_edges);
    core.c2q_edge.resize(n_edges);
    core.q2c_edge.resize(n_edges);
    // Each qubit's list is filled in check order, so its length so far is
    // the slot of the edge being entered.
    uint64_t e = 0;
    // Example with checks {{1}, {0, 1}}: qubit 0 starts at 0 and qubit 1 at 1. Edge e0 (check 0,
    // qubit 1) gets f = 1, e1 (check 1, qubit 0) gets f = 0, and e2 gets f = 2, so c2q_edge =
    // q2c_edge = {1, 0, 2}.
    for (size_t c = 0; c < check_to_qubits.size(); ++c) {
        const auto& check = check_to_qubits[c];
        for (size_t k = 0; k < check.size(); ++k, ++e) {
            const uint32_t q = check[k];
            const uint64_t slot = core.qubit_to_checks[q].size();
            core.qubit_to_checks[q].push_back(static_cast<uint32_t>(c));
            const uint64_t f = core.q2c_offsets[q].start + slot;
            core.c2q_pos[e] = static_cast<uint32_t>(slot);
            core.q2c_pos[f] = static_cast<uint32_t>(k);
            core.c2q_flat[e] = q;
            core.q2c_flat[f] = static_cast<uint32_t>(c);
            core.c2q_edge[e] = f;
            core.q2c_edge[f] = e;
        }
    }
    core.max_degree = max_degree;
    // Moved only after every other field is filled, because the loops above read the lists.
    core.check_to_qubits = std::move(check_to_qubits);
    return core;
}

uint64_t bposd_core_bytes(uint64_t n_qubits, uint64_t n_checks, uint64_t n_edges) {
    constexpr uint64_t per_qubit = sizeof(BpEdgeRange) + sizeof(std::vector<uint32_t>);
    constexpr uint64_t per_check = sizeof(BpEdgeRange) + sizeof(std::vector<uint32_t>);
    // Per edge: two flat lists, both positions and both edge maps, plus the
    // entry in its qubit's list.
    constexpr uint64_t per_edge = 5 * sizeof(uint32_t) + 2 * sizeof(uint64_t);
    const uint64_t lists =
        add_or_bad_alloc(mul_or_bad_alloc(n_qubits, per_qubit), mul_or_bad_alloc(n_checks, per_check));
    return add_or_bad_alloc(lists, mul_or_bad_alloc(n_edges, per_edge));
}

BpOsdCore clone_bposd_decoder(const BpOsdCore& core) { return core; }

// The rate is clamped again so a core whose rate was set directly still gives a finite prior; p =
// 0.1 gives ln 9, about 2.197.
double bposd_llr_prior(const BpOsdCore& core) {
    const double p = clamp_error_rate(core.error_rate);
    return std::log((1.0 - p) / p);
}

void bposd_workspace_prepare(BpOsdWorkspace& ws, const BpOsdCore& core) {
    const uint64_t e = core.n_edges();
    ensure_size(ws.msg_c2q, e);
    ensure_size(ws.msg_q2c, e);
    ensure_size(ws.beliefs, core.n_qubits);
    ensure_size(ws.bp_scratch, core.max_degree);
    ensure_size(ws.edge_phi, core.max_degree);
    ensure_size(ws.edge_in, core.max_degree);
    ensure_size(ws.hard_decision, core.n_qubits);
    ensure_size(ws.sweep_candidate, core.n_qubits);
    ensure_size(ws.sweep_syndrome, core.n_checks);
    // Only reserved: the OSD stage fills it itself.
    ws.sorted_idx.reserve(core.n_qubits);
}

// `assign` sets exact lengths, so values from an earlier, larger core are dropped. Beliefs equal
// to the prior with zero messages is the consistency `relay_sweep` depends on.
void bp_init_messages(const BpOsdCore& core, BpOsdWorkspace& ws, double llr_prior) {
    assign_exact(ws.msg_c2q, core.n_edges(), 0.0);
    assign_exact(ws.msg_q2c, core.n_edges(), 0.0);
    assign_exact(ws.beliefs, core.n_qubits, llr_prior);
    assign_exact(ws.bp_scratch, core.max_degree, 0.0);
    ensure_size(ws.edge_phi, core.max_degree);
    ensure_size(ws.edge_in, core.max_degree);
}

double bp_sweep(const BpOsdCore& core, std::span<const uint8_t> syndrome, BpOsdWorkspace& ws, double llr_prior) {
    switch (core.bp_method) {
        case BpMethod::min_sum:
            return flooding_sweep(core, syndrome, ws, llr_prior, false);
        case BpMethod::relay:
            return relay_sweep(core, syndrome, ws, llr_prior);
        case BpMethod::exact:
        // Any value outside the three named methods falls back to the exact sweep.
        default:
            return flooding_sweep(core, syndrome, ws, llr_prior, true);
    }
}

Status bp_run(const BpOsdCore& core, std::span<const uint8_t> syndrome, uint64_t max_sweeps, BpOsdWorkspace& ws) {
    if (syndrome.size() != core.n_checks) return fail("Syndrome length must match n_checks");
    const double llr_prior = bposd_llr_prior(core);
    bposd_workspace_prepare(ws, core);
    bp_init_messages(core, ws, llr_prior);
    // With max_sweeps 0 the beliefs stay at the prior. On early exit, the converged sweep's
    // results are kept.
    for (uint64_t i = 0; i < max_sweeps; ++i) {
        stop_point();
        if (bp_sweep(core, syndrome, ws, llr_prior) < 1e-6) break;
    }
    return {};
}

// Works on a leased workspace and copies out only the first n_qubits beliefs; a length failure
// from `bp_run` is passed on unchanged.
Result<std::vector<double>> bposd_bp_decode(const BpOsdCore& core, std::span<const uint8_t> syndrome,
                                            uint64_t max_iterations) {
    BpOsdWorkspaceLease lease;
    if (auto s = bp_run(core, syndrome, max_iterations, lease.get()); !s) return Failure{s.error()};
    const auto& beliefs = lease.get().beliefs;
    return std::vector<double>(beliefs.begin(), beliefs.begin() + static_cast<ptrdiff_t>(core.n_qubits));
}

}  // namespace velmor
