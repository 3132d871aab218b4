// Belief propagation over the Tanner graph of the check lists, followed by
// ordered-statistics decoding (OSD).
//
// A `BpOsdCore` is built once per code and then only read, so any number of
// threads may decode with one core at the same time.  Each decode borrows a
// `BpOsdWorkspace` exclusively: the calling thread's own (single decodes), a
// temporary one when that is already borrowed, or one per batch / per
// parallel task.  The floating-point order of every sum below is fixed: the
// beliefs are a reproducible function of the core and the syndrome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/thread_lease.h"
#include "core/decoder_interface.h"
#include "core/check_lists.h"
#include "core/gf2.h"

namespace velmor {

enum class BpMethod : uint8_t {
    min_sum = 0,  // flooding, min-sum check update without scaling or offset
    exact = 1,    // flooding, sum-product check update through phi
    relay = 2,    // checks one after another, beliefs updated in place
};

// None and "exact" give exact, "min_sum" min_sum, "relay" relay (exact,
// case-sensitive).  Anything else fails with
// "bp_method must be \"exact\" or \"min_sum\", got {}" (the text debug-quoted).
Result<BpMethod> parse_bp_method(std::optional<std::string_view> text);

struct BpEdgeRange {
    uint64_t start = 0;
    uint64_t len = 0;
    bool operator==(const BpEdgeRange&) const = default;
};

// Edges are the entries of the check lists.  Check-order edge
// e = c2q_offsets[c].start + k (entry k of check c) and qubit-order edge
// f = q2c_offsets[q].start + s (slot s of qubit q) are the same edge exactly
// when c2q_flat[e] = q, q2c_flat[f] = c, c2q_pos[e] = s and q2c_pos[f] = k.
struct BpOsdCore final : Decoder {
    CheckLists check_to_qubits;          // as given, repeats kept
    CheckLists qubit_to_checks;          // per qubit, ascending check indices
    std::vector<uint32_t> c2q_pos;       // check-order edge -> slot in its qubit's list
    std::vector<uint32_t> q2c_pos;       // qubit-order edge -> entry in its check's list
    std::vector<BpEdgeRange> c2q_offsets;
    std::vector<BpEdgeRange> q2c_offsets;
    std::vector<uint32_t> c2q_flat;      // check lists concatenated
    std::vector<uint32_t> q2c_flat;      // qubit lists concatenated
    uint64_t n_qubits = 0;
    uint64_t n_checks = 0;
    double error_rate = 0.1;             // after the build's clamp
    uint64_t max_degree = 0;
    uint64_t osd_order = 0;
    BpMethod bp_method = BpMethod::exact;
    // The two position arrays resolved to flat edge indices once, so the
    // sweeps index the opposite message array directly.
    std::vector<uint64_t> c2q_edge;      // check-order edge -> qubit-order edge
    std::vector<uint64_t> q2c_edge;      // qubit-order edge -> check-order edge

    uint64_t n_edges() const { return c2q_flat.size(); }

    // Decoder interface.  A syndrome (or, for decode_into, an out buffer) of
    // the wrong length gives an all-zero correction.
    std::vector<uint8_t> decode(std::span<const uint8_t> syndrome) const override;
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const override;
};

// Takes the check lists over (they are released on failure too).  Failures:
// "check_to_qubits must be non-empty", "All checks must be non-empty",
// "qubit index u32::MAX is reserved",
// "qubit index {} >= n_qubits {} (largest allowed index is {})".
// A non-finite error_rate becomes 0.1, others are clamped to
// [1e-10, 0.9999999999].  Throws std::bad_alloc for sizes that cannot be held
// (more than the machine's memory), before allocating them.
Result<BpOsdCore> build_bposd_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                      BpMethod bp_method, uint64_t osd_order, double error_rate);

// Bytes a core of these sizes holds; throws std::bad_alloc when the count
// overflows.  Builders compare it with the machine before allocating.
uint64_t bposd_core_bytes(uint64_t n_qubits, uint64_t n_checks, uint64_t n_edges);

// Deep copy; shares no storage with its source.
BpOsdCore clone_bposd_decoder(const BpOsdCore& core);

// ln((1 - p) / p) with p the core's error rate clamped again.
double bposd_llr_prior(const BpOsdCore& core);

// Scratch of one decode.  Arrays only grow; nothing but capacity survives a
// decode.
struct BpOsdWorkspace {
    std::vector<double> msg_c2q;          // per check-order edge
    std::vector<double> msg_q2c;          // per qubit-order edge
    std::vector<double> beliefs;          // per qubit; positive favours "no error"
    std::vector<double> bp_scratch;       // max_degree values
    std::vector<uint8_t> hard_decision;   // per qubit
    std::vector<uint64_t> sorted_idx;     // OSD column order
    std::vector<uint64_t> sweep_subset;
    std::vector<uint8_t> sweep_syndrome;  // per check
    std::vector<uint8_t> sweep_candidate; // per qubit
    Gf2Workspace gf2;
    // Internal scratch.
    std::vector<double> edge_in;                 // incoming messages of one check
    std::vector<double> edge_phi;                // phi(|m|) of one check's edges
    std::vector<unsigned __int128> sort_keys;    // (reliability key, ~qubit)
    std::vector<uint8_t> osd0;                   // OSD-0 solution of the decode
    std::vector<uint64_t> sweep_flip;            // packed per-column effect of a flip
    std::vector<uint64_t> sweep_acc;             // packed running candidates, one per level
};

// Grows every array to the core's sizes (new elements zero, nothing shrinks).
void bposd_workspace_prepare(BpOsdWorkspace& ws, const BpOsdCore& core);
// Zero messages, beliefs = llr_prior, exact lengths.
void bp_init_messages(const BpOsdCore& core, BpOsdWorkspace& ws, double llr_prior);
// One sweep in the core's method; returns the residual.  Preconditions: the
// syndrome has n_checks bytes and the workspace is initialised.
double bp_sweep(const BpOsdCore& core, std::span<const uint8_t> syndrome, BpOsdWorkspace& ws,
                double llr_prior);
// Prior, prepare, initialise, then up to max_sweeps sweeps, stopping after the
// first whose residual is < 1e-6.  Fails with
// "Syndrome length must match n_checks" (an internal failure to callers).
Status bp_run(const BpOsdCore& core, std::span<const uint8_t> syndrome, uint64_t max_sweeps,
              BpOsdWorkspace& ws);
// BP only: the n_qubits beliefs after bp_run on a borrowed workspace.
Result<std::vector<double>> bposd_bp_decode(const BpOsdCore& core, std::span<const uint8_t> syndrome,
                                            uint64_t max_iterations);

// phi(x) = -ln(tanh(x / 2)) for x >= 0: +inf at 0, direct below 0.25, table
// interpolation on [0.25, 20), 0 from 20 on.
double bp_phi(double x);
// The 65,536 table values T[i] = -ln(tanh((i * d + 0.25) * 0.5)), with
// d = 19.75 / 65535; built on first use, never freed.
std::span<const double> bp_phi_table();

// Exclusive use of the calling thread's workspace, or of a temporary one when
// the thread's is already borrowed or (during thread teardown) gone.
using BpOsdWorkspaceLease = ThreadLease<BpOsdWorkspace>;

// The calling thread's workspace (created empty on first use), borrowed for
// the lifetime of the lease.
inline BpOsdWorkspaceLease bposd_workspace_tls() { return {}; }

// OSD: writes a correction (bytes 0/1) into out.  Preconditions: beliefs and
// out have n_qubits entries, the syndrome n_checks bytes, and the workspace
// is prepared for the core.  Reads bit 0 of the syndrome bytes.
void osd_decode(const BpOsdCore& core, std::span<const double> beliefs, std::span<const uint8_t> syndrome,
                BpOsdWorkspace& ws, std::span<uint8_t> out);

// osd_decode with a choice of combination-sweep form; both give the same
// correction (the reference form exists to show that).
enum class OsdSweepForm : uint8_t { fast, reference };
void osd_decode_with(const BpOsdCore& core, std::span<const double> beliefs, std::span<const uint8_t> syndrome,
                     BpOsdWorkspace& ws, std::span<uint8_t> out, OsdSweepForm form);

// Reference form of one level of the combination sweep: tries every k-subset
// of the first c_cols columns of ws.sorted_idx with one elimination per
// subset, and on acceptance updates out and best_weight.  Requires
// ws.sorted_idx and ws.hard_decision from the decode's OSD-0 stage.
// osd_decode runs an equivalent form that reads every candidate off the
// OSD-0 elimination.
bool osd_combination_sweep(const BpOsdCore& core, std::span<const uint8_t> syndrome, BpOsdWorkspace& ws,
                           std::span<uint8_t> out, uint32_t& best_weight, uint64_t c_cols, uint64_t k);

// Decode drivers: BP (50 sweeps at most) then OSD.
// Single shot on a borrowed workspace; a syndrome of the wrong length gives
// n_qubits zeros.
std::vector<uint8_t> bposd_decode(const BpOsdCore& core, std::span<const uint8_t> syndrome);
// Same, but the budget (milliseconds, monotonic clock) is tested before every
// sweep; OSD always runs in full.  NaN never stops early.
std::vector<uint8_t> bposd_decode_timed(const BpOsdCore& core, std::span<const uint8_t> syndrome,
                                        double max_latency_ms);
// Body of bposd_decode_timed: out must have n_qubits bytes and is fully written.
void bposd_decode_budgeted(const BpOsdCore& core, std::span<const uint8_t> syndrome, double max_latency_ms,
                           BpOsdWorkspace& ws, std::span<uint8_t> out);
// Packed rows (shot i at bytes i * n_checks onward of `syndromes`), result
// row i at i * n_qubits.  A row that does not lie wholly inside `syndromes`
// gives an all-zero correction.  Flat decodes on the calling thread with one
// workspace; par splits contiguous rows over the pool, one workspace per
// task.  Both throw std::bad_alloc when num_shots * n_qubits cannot be held.
std::vector<uint8_t> bposd_decode_batch_flat(const BpOsdCore& core, std::span<const uint8_t> syndromes,
                                             uint64_t num_shots);
std::vector<uint8_t> bposd_decode_batch_par(const BpOsdCore& core, std::span<const uint8_t> syndromes,
                                            uint64_t num_shots);
// Rows at a byte stride (the first n_checks bytes of each are read), decoded
// one after another on the calling thread's workspace.  Every bound is checked
// before anything is allocated or decoded:
// "Expected {} bytes for {} shots × stride {}, got {}" (the product is the
// exact one, never wrapped) and, when num_shots > 0,
// "stride {} is smaller than n_checks {}".
Result<std::vector<uint8_t>> bposd_decode_strided(const BpOsdCore& core, std::span<const uint8_t> syndromes,
                                                  uint64_t num_shots, uint64_t stride);

}  // namespace velmor
