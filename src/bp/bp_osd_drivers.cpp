// BP-OSD decode drivers: single, time-bounded, batches and the Decoder
// interface.
#include <algorithm>
#include <chrono>
#include <new>
#include <string>

#include "bp/bp_osd.h"
#include "common/checked.h"
#include "common/fmt.h"
#include "common/parallel.h"
#include "common/stop.h"

namespace velmor {
namespace {

// Upper bound on BP sweeps for each shot, in both standard_decode and bposd_decode_budgeted. OSD
// runs after the last sweep whether or not BP converged.
constexpr uint64_t kMaxSweeps = 50;
constexpr double kConverged = 1e-6;

// BP for at most kMaxSweeps sweeps, then OSD into out (n_qubits bytes).
void standard_decode(const BpOsdCore& core, std::span<const uint8_t> syndrome, double llr_prior,
                     BpOsdWorkspace& ws, std::span<uint8_t> out) {
    // Both steps run on every call, so decode_rows and bposd_decode_strided can hand the same
    // workspace to one shot after another.
    bposd_workspace_prepare(ws, core);
    bp_init_messages(core, ws, llr_prior);
    for (uint64_t i = 0; i < kMaxSweeps; ++i) {
        stop_point();
        if (bp_sweep(core, syndrome, ws, llr_prior) < kConverged) break;
    }
    // OSD reads only the first n_qubits entries of ws.beliefs, however many sweeps ran, and writes
    // the correction into out.
    osd_decode(core, std::span<const double>(ws.beliefs.data(), core.n_qubits), syndrome, ws, out);
}

// An overflowing rows × row_len, or one beyond max_size, is reported as std::bad_alloc rather than
// wrapping. Callers can then index row i at i × row_len without overflow for every i < rows.
std::vector<uint8_t> zero_rows(uint64_t rows, uint64_t row_len) {
    auto total = checked_mul<uint64_t>(rows, row_len);
    std::vector<uint8_t> result;
    if (!total || *total > result.max_size()) throw std::bad_alloc();
    result.assign(*total, 0);
    return result;
}

// Row i of a packed batch when it lies wholly inside the buffer.
bool packed_row(std::span<const uint8_t> syndromes, uint64_t i, uint64_t row_len, std::span<const uint8_t>& row) {
    auto begin = checked_mul<uint64_t>(i, row_len);
    if (!begin) return false;
    auto end = checked_add<uint64_t>(*begin, row_len);
    // Both the start and the end are overflow-checked. For example, a 10-byte buffer with row_len
    // 4 yields rows 0 and 1, but row 2 would need bytes 8 to 11 and is refused.
    if (!end || *end > syndromes.size()) return false;
    row = syndromes.subspan(*begin, row_len);
    return true;
}

// result must already hold last × n_qubits bytes, and zero_rows sizes it for all shots. A buffer
// too short for its shots therefore gives zero corrections for the trailing shots instead of an
// error.
void decode_rows(const BpOsdCore& core, std::span<const uint8_t> syndromes, uint64_t first, uint64_t last,
                 double llr_prior, BpOsdWorkspace& ws, std::vector<uint8_t>& result) {
    for (uint64_t i = first; i < last; ++i) {
        std::span<const uint8_t> row;
        if (!packed_row(syndromes, i, core.n_checks, row)) continue;  // stays zero
        standard_decode(core, row, llr_prior, ws,
                        std::span<uint8_t>(result.data() + i * core.n_qubits, core.n_qubits));
    }
}

// Whole seconds and the leftover nanoseconds are converted separately: 1.5 s gives 1 + 0.5, times
// 1000, so 1500 ms. A clock reading earlier than start counts as no time elapsed.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto now = std::chrono::steady_clock::now();
    if (now < start) return 0.0;
    const auto d = now - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// std::to_string has no 128-bit overload, so digits are collected lowest first and then reversed:
// 120 collects '0', '2', '1' and reverses to "120".
std::string to_decimal(unsigned __int128 x) {
    if (x == 0) return "0";
    std::string s;
    while (x != 0) {
        s.push_back(static_cast<char>('0' + static_cast<int>(x % 10)));
        x /= 10;
    }
    std::reverse(s.begin(), s.end());
    return s;
}

}  // namespace

std::vector<uint8_t> bposd_decode(const BpOsdCore& core, std::span<const uint8_t> syndrome) {
    std::vector<uint8_t> result(core.n_qubits, 0);
    if (syndrome.size() != core.n_checks) return result;
    BpOsdWorkspaceLease lease;
    standard_decode(core, syndrome, bposd_llr_prior(core), lease.get(), result);
    return result;
}

std::vector<uint8_t> bposd_decode_timed(const BpOsdCore& core, std::span<const uint8_t> syndrome,
                                        double max_latency_ms) {
    std::vector<uint8_t> result(core.n_qubits, 0);
    BpOsdWorkspaceLease lease;
    // The length check lives in bposd_decode_budgeted. result is already n_qubits bytes, so only a
    // wrong syndrome length can trigger its zero answer.
    bposd_decode_budgeted(core, syndrome, max_latency_ms, lease.get(), result);
    return result;
}

void bposd_decode_budgeted(const BpOsdCore& core, std::span<const uint8_t> syndrome, double max_latency_ms,
                           BpOsdWorkspace& ws, std::span<uint8_t> out) {
    if (syndrome.size() != core.n_checks || out.size() != core.n_qubits) {
        std::fill(out.begin(), out.end(), 0);
        return;
    }
    const double llr_prior = bposd_llr_prior(core);
    bposd_workspace_prepare(ws, core);
    bp_init_messages(core, ws, llr_prior);
    // The clock starts after preparation and message initialisation, so only the sweeps count
    // against the budget. Because the budget is tested before each sweep, a budget of zero or less
    // runs no sweep, and OSD works from ws.beliefs as bp_init_messages left them.
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kMaxSweeps; ++i) {
        stop_point();
        if (max_latency_ms <= elapsed_ms(start)) break;  // NaN never stops
        if (bp_sweep(core, syndrome, ws, llr_prior) < kConverged) break;
    }
    osd_decode(core, std::span<const double>(ws.beliefs.data(), core.n_qubits), syndrome, ws, out);
}

std::vector<uint8_t> bposd_decode_batch_flat(const BpOsdCore& core, std::span<const uint8_t> syndromes,
                                             uint64_t num_shots) {
    if (num_shots == 0) return {};
    std::vector<uint8_t> result = zero_rows(num_shots, core.n_qubits);
    BpOsdWorkspace ws;
    decode_rows(core, syndromes, 0, num_shots, bposd_llr_prior(core), ws, result);
    return result;
}

std::vector<uint8_t> bposd_decode_batch_par(const BpOsdCore& core, std::span<const uint8_t> syndromes,
                                            uint64_t num_shots) {
    if (num_shots == 0) return {};
    std::vector<uint8_t> result = zero_rows(num_shots, core.n_qubits);
    const double llr_prior = bposd_llr_prior(core);
    // A few chunks per worker: shots differ in how long BP takes to converge,
    // and each chunk pays for one workspace.
    const uint64_t chunks = std::max<uint64_t>(1, 4 * pool_concurrency());
    // Example: 1000 shots with pool_concurrency 8 gives 32 chunks and per_task = 1000 / 32 = 31.
    // Fewer shots than chunks gives one shot per task.
    const uint64_t per_task = std::max<uint64_t>(1, num_shots / chunks);
    parallel_chunks(num_shots, per_task, [&](size_t first, size_t last) {
        // Each task builds its own workspace and writes only rows first to last-1 of result. The
        // tasks share result but no workspace.
        BpOsdWorkspace ws;
        decode_rows(core, syndromes, first, last, llr_prior, ws, result);
    });
    return result;
}

Result<std::vector<uint8_t>> bposd_decode_strided(const BpOsdCore& core, std::span<const uint8_t> syndromes,
                                                  uint64_t num_shots, uint64_t stride) {
    // Taken in 128 bits, so a num_shots × stride that overflows 64 bits cannot wrap around and
    // match the buffer length by accident.
    const unsigned __int128 expected = static_cast<unsigned __int128>(num_shots) * stride;
    if (expected != syndromes.size()) {
        return fail(format_message("Expected {} bytes for {} shots × stride {}, got {}",
                                   {to_decimal(expected), std::to_string(num_shots), std::to_string(stride),
                                    std::to_string(syndromes.size())}));
    }
    // With stride at least n_checks, shot i reads bytes i × stride up to i × stride + n_checks -
    // 1, inside its own stride. Any bytes past n_checks in a stride are ignored.
    if (num_shots > 0 && stride < core.n_checks) {
        return fail(format_message("stride {} is smaller than n_checks {}",
                                   {std::to_string(stride), std::to_string(core.n_checks)}));
    }
    // Zero shots pass the checks above only with an empty buffer.
    if (num_shots == 0) return std::vector<uint8_t>{};
    std::vector<uint8_t> result = zero_rows(num_shots, core.n_qubits);
    const double llr_prior = bposd_llr_prior(core);
    BpOsdWorkspaceLease lease;
    for (uint64_t i = 0; i < num_shots; ++i) {
        standard_decode(core, syndromes.subspan(i * stride, core.n_checks), llr_prior, lease.get(),
                        std::span<uint8_t>(result.data() + i * core.n_qubits, core.n_qubits));
    }
    return result;
}

std::vector<uint8_t> BpOsdCore::decode(std::span<const uint8_t> syndrome) const {
    return bposd_decode(*this, syndrome);
}

void BpOsdCore::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const {
    // out keeps its caller-given size. On either mismatch it is zero-filled at that size and no
    // decoding runs.
    if (syndrome.size() != n_checks || out.size() != n_qubits) {
        std::fill(out.begin(), out.end(), 0);
        return;
    }
    BpOsdWorkspaceLease lease;
    standard_decode(*this, syndrome, bposd_llr_prior(*this), lease.get(), out);
}

}  // namespace velmor
