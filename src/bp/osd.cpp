// Ordered-statistics post-processing of the BP beliefs.
#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "bp/bp_osd.h"
#include "common/checked.h"
#include "common/stop.h"
#include "core/syndrome_check.h"

namespace velmor {
namespace {

uint32_t saturate_u32(uint64_t x) { return x > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(x); }

uint32_t weight_of(const uint8_t* bits, uint64_t n) {
    uint64_t w = 0;
    for (uint64_t i = 0; i < n; ++i) w += bits[i] & 1;
    return saturate_u32(w);
}

// Whether the XOR of `bits` over every check's entries equals bit 0 of that
// check's syndrome byte; a repeated entry cancels.
bool reproduces(const BpOsdCore& core, const uint8_t* bits, std::span<const uint8_t> syndrome) {
    auto row = [&](uint64_t c) {
        return std::span<const uint32_t>(core.c2q_flat).subspan(core.c2q_offsets[c].start, core.c2q_offsets[c].len);
    };
    return reproduces_syndrome(core.n_checks, row, {bits, core.n_qubits}, syndrome, SyndromeByte::low_bit,
                               ShortSyndrome::never_reproduced);
}

// sorted_idx: ascending by round(|belief| * 1e6), the larger index first on
// ties.  The key and the complemented index sort as one 128-bit value.
void order_columns(const BpOsdCore& core, std::span<const double> beliefs, BpOsdWorkspace& ws) {
    const uint64_t n = core.n_qubits;
    ws.sort_keys.resize(n);
    for (uint64_t q = 0; q < n; ++q) {
        const int64_t key = saturate_to_i64(std::round(std::fabs(beliefs[q]) * 1000000.0));
        ws.sort_keys[q] = (static_cast<unsigned __int128>(static_cast<uint64_t>(key)) << 64) | ~q;
    }
    std::sort(ws.sort_keys.begin(), ws.sort_keys.end());
    ws.sorted_idx.resize(n);
    for (uint64_t i = 0; i < n; ++i) ws.sorted_idx[i] = ~static_cast<uint64_t>(ws.sort_keys[i]);
}

bool eliminate(const BpOsdCore& core, std::span<const uint8_t> syndrome, std::span<const uint8_t> given,
               BpOsdWorkspace& ws, uint8_t* out) {
    return gf2_eliminate_in_order(core.check_to_qubits, core.n_qubits, syndrome, ws.sorted_idx, given, ws.gf2,
                                  std::span<uint8_t>(out, core.n_qubits));
}

// Next k-subset of {0 .. c_cols-1} in lexicographic order; returns the first
// level that changed, or k when the enumeration is over.
uint64_t next_subset(uint64_t* pos, uint64_t k, uint64_t c_cols) {
    uint64_t i = k;
    while (i > 0 && pos[i - 1] == c_cols - k + (i - 1)) --i;
    if (i == 0) return k;
    ++pos[i - 1];
    for (uint64_t j = i; j < k; ++j) pos[j] = pos[j - 1] + 1;
    return i - 1;
}

// The combination sweep by linearity.  Elimination picks its pivots from the
// matrix alone, so for a consistent syndrome s the OSD-0 solution is affine in
// the right-hand side: solving s ^ H e_S with the same free values gives
// osd0 ^ XOR_{j in S} d_j, where d_j solves H e_j with zero free values.  With
// the subset's own flips folded in (f_j = d_j ^ e_j) every candidate is
// osd0 ^ XOR f_j, exactly what one elimination per subset would give.
//
// The f_j come from the reduced matrix that the decode's OSD-0 elimination
// left in the GF(2) workspace, so this must run right after it.  A pivot
// column gives f_j = 0 (e_j itself is the solution with zero free values).
// For a free column at position p, d_j sets the pivot column of every
// reduced row that holds bit p.  Returns false, and the caller takes the
// reference form, should the workspace not have the shape of that reduced
// matrix.
bool prepare_flips(const BpOsdCore& core, BpOsdWorkspace& ws, uint64_t c_cols, uint64_t words) {
    const uint64_t n = core.n_qubits;
    const Gf2Workspace& g = ws.gf2;
    const uint64_t row_words = n / 64 + 1;  // n variable bits and the augmented bit
    if (g.pivot_row.size() != n || g.row_words.size() % row_words != 0 ||
        g.row_words.size() / row_words != core.n_checks)
        return false;
    auto cells = checked_mul<uint64_t>(c_cols, words);
    if (!cells || *cells > ws.sweep_flip.max_size()) throw std::bad_alloc();
    ws.sweep_flip.assign(*cells, 0);
    for (uint64_t p = 0; p < c_cols; ++p)
        if (g.pivot_row[p] == UINT64_MAX) {
            const uint64_t j = ws.sorted_idx[p];
            ws.sweep_flip[p * words + (j >> 6)] |= uint64_t{1} << (j & 63);
        }
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t r = g.pivot_row[k];
        if (r == UINT64_MAX) continue;
        const uint64_t* row = g.row_words.data() + r * row_words;
        const uint64_t col = ws.sorted_idx[k];
        for (uint64_t p = 0; p < c_cols; ++p)
            if (g.pivot_row[p] == UINT64_MAX && ((row[p >> 6] >> (p & 63)) & 1))
                ws.sweep_flip[p * words + (col >> 6)] |= uint64_t{1} << (col & 63);
    }
    return true;
}

bool fast_sweep_level(const BpOsdCore& core, std::span<const uint8_t> syndrome, BpOsdWorkspace& ws,
                      std::span<uint8_t> out, uint32_t& best, uint64_t c_cols, uint64_t k, uint64_t words) {
    if (k == 0 || k > c_cols) return false;
    const uint64_t n = core.n_qubits;
    ws.sweep_subset.resize(k);
    uint64_t* pos = ws.sweep_subset.data();  // positions here, qubits on acceptance
    for (uint64_t i = 0; i < k; ++i) pos[i] = i;
    // acc level l holds osd0 ^ f_{pos[0]} ^ ... ^ f_{pos[l-1]}; level 0 is osd0.
    uint64_t* acc = ws.sweep_acc.data();
    bool accepted = false;
    uint64_t changed = 0;
    // A candidate costs a few words: look for a stop once per batch of them.
    uint32_t until_stop_point = 0;
    while (true) {
        if (until_stop_point-- == 0) {
            stop_point();
            until_stop_point = 255;
        }
        for (uint64_t l = changed; l < k; ++l) {
            const uint64_t* from = acc + l * words;
            const uint64_t* f = ws.sweep_flip.data() + pos[l] * words;
            uint64_t* to = acc + (l + 1) * words;
            for (uint64_t w = 0; w < words; ++w) to[w] = from[w] ^ f[w];
        }
        const uint64_t* cand = acc + k * words;
        uint64_t weight = 0;
        for (uint64_t w = 0; w < words; ++w) weight += static_cast<uint64_t>(std::popcount(cand[w]));
        if (saturate_u32(weight) < best) {
            uint8_t* bytes = ws.sweep_candidate.data();
            for (uint64_t q = 0; q < n; ++q) bytes[q] = static_cast<uint8_t>((cand[q >> 6] >> (q & 63)) & 1);
            if (reproduces(core, bytes, syndrome)) {
                best = saturate_u32(weight);
                std::copy(bytes, bytes + n, out.begin());
                accepted = true;
            }
        }
        changed = next_subset(pos, k, c_cols);
        if (changed == k) break;
    }
    return accepted;
}

}  // namespace

bool osd_combination_sweep(const BpOsdCore& core, std::span<const uint8_t> syndrome, BpOsdWorkspace& ws,
                           std::span<uint8_t> out, uint32_t& best_weight, uint64_t c_cols, uint64_t k) {
    if (k == 0 || k > c_cols) return false;
    const uint64_t n = core.n_qubits;
    std::vector<uint64_t> pos(k);
    for (uint64_t i = 0; i < k; ++i) pos[i] = i;
    const std::span<const uint8_t> flipped(ws.sweep_syndrome.data(), core.n_checks);
    const std::span<const uint8_t> given(ws.hard_decision.data(), n);
    bool accepted = false;
    while (true) {
        stop_point();
        ws.sweep_subset.resize(k);
        for (uint64_t i = 0; i < k; ++i) ws.sweep_subset[i] = ws.sorted_idx[pos[i]];
        std::copy(syndrome.begin(), syndrome.end(), ws.sweep_syndrome.begin());
        for (uint64_t q : ws.sweep_subset)
            for (uint32_t c : core.qubit_to_checks[q]) ws.sweep_syndrome[c] ^= 1;
        uint8_t* cand = ws.sweep_candidate.data();
        std::fill(cand, cand + n, 0);
        if (eliminate(core, flipped, given, ws, cand)) {
            for (uint64_t q : ws.sweep_subset) cand[q] ^= 1;
            const uint32_t weight = weight_of(cand, n);
            if (weight < best_weight && reproduces(core, cand, syndrome)) {
                best_weight = weight;
                std::copy(cand, cand + n, out.begin());
                accepted = true;
            }
        }
        if (next_subset(pos.data(), k, c_cols) == k) break;
    }
    return accepted;
}

void osd_decode(const BpOsdCore& core, std::span<const double> beliefs, std::span<const uint8_t> syndrome,
                BpOsdWorkspace& ws, std::span<uint8_t> out) {
    osd_decode_with(core, beliefs, syndrome, ws, out, OsdSweepForm::fast);
}

void osd_decode_with(const BpOsdCore& core, std::span<const double> beliefs, std::span<const uint8_t> syndrome,
                     BpOsdWorkspace& ws, std::span<uint8_t> out, OsdSweepForm form) {
    const uint64_t n = core.n_qubits;
    uint8_t* hd = ws.hard_decision.data();
    for (uint64_t q = 0; q < n; ++q) hd[q] = beliefs[q] < 0.0 ? 1 : 0;
    const uint32_t w_hd = weight_of(hd, n);
    const bool hd_valid = reproduces(core, hd, syndrome);

    uint64_t defects = 0;
    for (uint64_t c = 0; c < core.n_checks; ++c) defects += syndrome[c] & 1;
    const uint32_t four_s = defects > 1073741823u ? UINT32_MAX : static_cast<uint32_t>(4 * defects);
    const uint32_t threshold = four_s > 4294967287u ? UINT32_MAX : four_s + 8;
    if (hd_valid && w_hd <= threshold) {
        std::copy(hd, hd + n, out.begin());
        return;
    }

    stop_point();
    order_columns(core, beliefs, ws);
    const std::span<const uint8_t> given(hd, n);
    const bool consistent = eliminate(core, syndrome, given, ws, out.data());
    if (!consistent) std::copy(hd, hd + n, out.begin());
    if (consistent && core.osd_order > 0 && form == OsdSweepForm::fast)
        ws.osd0.assign(out.begin(), out.end());

    uint32_t best = weight_of(out.data(), n);
    if (hd_valid && w_hd < best) {
        std::copy(hd, hd + n, out.begin());
        best = w_hd;
    }

    const uint64_t order = core.osd_order;
    if (order == 0) return;
    // An inconsistent syndrome stays inconsistent under every flip, so every
    // candidate would be rejected.
    if (!consistent) return;
    const uint64_t twice = order > UINT64_MAX / 2 ? UINT64_MAX : 2 * order;
    const uint64_t c_cols = std::min(std::max<uint64_t>(twice, 6), n);
    const uint64_t max_k = std::min<uint64_t>(order, 8);

    const uint64_t words = (n + 63) / 64;
    bool fast = form == OsdSweepForm::fast;
    if (fast) {
        fast = prepare_flips(core, ws, c_cols, words);
        if (fast) {
            auto cells = checked_mul<uint64_t>(max_k + 1, words);
            if (!cells || *cells > ws.sweep_acc.max_size()) throw std::bad_alloc();
            ws.sweep_acc.assign(*cells, 0);
            for (uint64_t q = 0; q < n; ++q) ws.sweep_acc[q >> 6] |= uint64_t{ws.osd0[q] & 1u} << (q & 63);
        }
    }
    for (uint64_t k = 1; k <= max_k; ++k) {
        stop_point();
        const bool accepted = fast ? fast_sweep_level(core, syndrome, ws, out, best, c_cols, k, words)
                                   : osd_combination_sweep(core, syndrome, ws, out, best, c_cols, k);
        if (!accepted) break;
    }
}

}  // namespace velmor
