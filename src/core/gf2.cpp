/*
 * Solves H x = s over GF(2) by packing each row into 64-bit words, with the right-hand side as an
 * extra bit just past the last column, then running one in-place Gauss-Jordan pass. eliminate
 * returns the rank and fills a pivot map. consistent rejects a leftover row whose right-hand side
 * is 1, and each entry point then reads the solution back from the reduced rows. gf2_solve uses
 * the natural column order and sets free variables to 0. gf2_eliminate_in_order maps columns to
 * positions through the caller's order, keeps its buffers in the workspace and takes free values
 * from given.
 */
#include "core/gf2.h"

#include <algorithm>
#include <bit>
#include <new>

#include "common/checked.h"
#include "common/stop.h"

namespace velmor {
namespace {

// Marks a position with no pivot row. Pivot arrays must be filled with it before eliminate, which
// writes only the positions it pivots.
constexpr uint64_t kNone = UINT64_MAX;

// For n = 63 the augmented bit is bit 63 of a single word; for n = 64 it moves to a second word.
size_t words_per_row(uint64_t n_positions) {
    // n_positions / 64 + 1 words hold the positions plus the augmented bit.
    return static_cast<size_t>(n_positions / 64 + 1);
}

template <class T>
void fill_sized(std::vector<T>& v, uint64_t n, T value) {
    // Sizes arrive as 64-bit counts; refusing those above max_size before the cast keeps the
    // narrowing to size_t from silently shrinking the request.
    if (n > v.max_size()) throw std::bad_alloc();
    v.assign(static_cast<size_t>(n), value);
}

size_t row_storage(uint64_t n_rows, size_t words) {
    auto total = checked_mul<uint64_t>(n_rows, words);
    // A rows-times-words product that cannot be formed is reported as std::bad_alloc, like any
    // allocation that cannot be met.
    if (!total) throw std::bad_alloc();
    return static_cast<size_t>(*total);
}

// pos >> 6 picks the word and pos & 63 the bit within it: position 130 is bit 2 of word 2.
inline bool test_bit(const uint64_t* row, uint64_t pos) { return (row[pos >> 6] >> (pos & 63)) & 1; }
inline void flip_bit(uint64_t* row, uint64_t pos) { row[pos >> 6] ^= uint64_t{1} << (pos & 63); }

// Gauss-Jordan over positions 0..n_positions-1 in ascending order; returns
// the rank.  pivot[p] is the row holding position p's pivot, or kNone.
uint64_t eliminate(uint64_t* rows, uint64_t n_rows, size_t words, uint64_t n_positions,
                   uint64_t* pivot) {
    uint64_t rank = 0;
    for (uint64_t p = 0; p < n_positions; ++p) {
        // Every row already owns a pivot, so the remaining positions are free.
        if (rank == n_rows) break;
        // Between whole row operations: a stop leaves only the caller's
        // scratch half-reduced.  Every eighth position keeps it off small
        // problems' profiles.
        if (p % 8 == 0) stop_point();
        const size_t w = static_cast<size_t>(p >> 6);
        const uint64_t bit = uint64_t{1} << (p & 63);
        uint64_t found = rank;
        while (found < n_rows && !(rows[found * words + w] & bit)) ++found;
        // No candidate row has position p, so p stays free and pivot[p] keeps kNone.
        if (found == n_rows) continue;
        uint64_t* prow = rows + rank * words;
        if (found != rank) std::swap_ranges(prow, prow + words, rows + found * words);
        // Clearing p in the rows above as well as below leaves each pivot row with no bit at any
        // other pivot position. The read-back in both entry points depends on this.
        for (uint64_t r = 0; r < n_rows; ++r) {
            if (r == rank) continue;
            uint64_t* row = rows + r * words;
            if (!(row[w] & bit)) continue;
            for (size_t k = 0; k < words; ++k) row[k] ^= prow[k];
        }
        pivot[p] = rank++;
    }
    return rank;
}

// After elimination the rows from rank on have no bit below aug, so a set aug bit there is the
// equation 0 = 1.
bool consistent(const uint64_t* rows, uint64_t n_rows, size_t words, uint64_t rank, uint64_t aug) {
    for (uint64_t r = rank; r < n_rows; ++r)
        if (test_bit(rows + r * words, aug)) return false;
    return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> gf2_solve(const CheckLists& checks, uint64_t n_vars,
                                              std::span<const uint8_t> syndrome) {
    const uint64_t n_rows = checks.size();
    // Columns above the largest listed index never take a pivot and solve to
    // 0 whatever the width, so the packed rows stop there.
    uint64_t n_cols = 0;
    // Indices at or above n_vars are ignored here and when the rows are filled.
    for (const auto& c : checks)
        for (uint32_t q : c)
            if (q < n_vars) n_cols = std::max<uint64_t>(n_cols, uint64_t{q} + 1);
    // For lists {{0, 130}, {130, 64}} over 200 variables this gives 131 columns and 3 words, with
    // the right-hand side at bit 131.
    const size_t words = words_per_row(n_cols);
    std::vector<uint64_t> rows(row_storage(n_rows, words), 0);
    for (uint64_t i = 0; i < n_rows; ++i) {
        uint64_t* row = rows.data() + i * words;
        for (uint32_t q : checks[i])
            if (q < n_vars) flip_bit(row, q);
        // Rows without a syndrome byte keep a right-hand side of 0, and only bit 0 of a byte
        // counts.
        if (i < syndrome.size() && (syndrome[i] & 1)) flip_bit(row, n_cols);
    }
    std::vector<uint64_t> pivot;
    fill_sized(pivot, n_cols, kNone);
    const uint64_t rank = eliminate(rows.data(), n_rows, words, n_cols, pivot.data());
    if (!consistent(rows.data(), n_rows, words, rank, n_cols)) return std::nullopt;
    std::vector<uint8_t> x;
    // Free columns, and columns from n_cols up to n_vars, stay 0.
    fill_sized<uint8_t>(x, n_vars, 0);
    for (uint64_t j = 0; j < n_cols; ++j)
        if (pivot[j] != kNone) x[j] = test_bit(rows.data() + pivot[j] * words, n_cols);
    return x;
}

bool gf2_eliminate_in_order(const CheckLists& checks, uint64_t n_cols,
                            std::span<const uint8_t> syndrome, std::span<const uint64_t> order,
                            std::span<const uint8_t> given, Gf2Workspace& ws,
                            std::span<uint8_t> out) {
    // One row per syndrome byte: check lists past the last byte are unused, and rows past
    // checks.size() carry only their right-hand side.
    const uint64_t n_rows = syndrome.size();
    const size_t words = words_per_row(n_cols);

    fill_sized<uint64_t>(ws.column_pos, n_cols, 0);
    // When order[k] = c, column c's bits are written at position k, so the rows are laid out in
    // elimination order.
    for (uint64_t k = 0; k < order.size(); ++k)
        if (order[k] < n_cols) ws.column_pos[order[k]] = k;

    fill_sized<uint64_t>(ws.row_words, row_storage(n_rows, words), 0);
    for (uint64_t i = 0; i < n_rows; ++i) {
        uint64_t* row = ws.row_words.data() + i * words;
        if (i < checks.size())
            for (uint32_t q : checks[i])
                if (q < n_cols) flip_bit(row, ws.column_pos[q]);
        if (syndrome[i] & 1) flip_bit(row, n_cols);
    }

    fill_sized(ws.pivot_row, n_cols, kNone);
    const uint64_t* rows = ws.row_words.data();
    const uint64_t rank = eliminate(ws.row_words.data(), n_rows, words, n_cols, ws.pivot_row.data());
    // The function returns before writing anything, so out is left untouched on an inconsistent
    // system.
    if (!consistent(rows, n_rows, words, rank, n_cols)) return false;

    fill_sized<uint8_t>(ws.value, n_cols, 0);
    fill_sized<uint64_t>(ws.free_ones, words, 0);
    for (uint64_t k = 0; k < n_cols; ++k) {
        if (ws.pivot_row[k] != kNone) continue;
        const uint64_t col = k < order.size() ? order[k] : n_cols;
        // A free position takes bit 0 of its column's given byte, or 0 when that column has no
        // byte in given.
        ws.value[k] = col < given.size() ? (given[col] & 1) : 0;
        if (ws.value[k]) flip_bit(ws.free_ones.data(), k);
    }
    // In reduced form a pivot row has no bit at another pivot position, so its
    // value is its right-hand side plus the free ones it names.
    for (uint64_t k = 0; k < n_cols; ++k) {
        if (ws.pivot_row[k] == kNone) continue;
        const uint64_t* row = rows + ws.pivot_row[k] * words;
        uint64_t acc = test_bit(row, n_cols);
        // The right-hand side plus the parity of this row's bits at free positions set to 1. With
        // order {2, 1, 0} on {{0, 1}, {1, 2}} and s = {1, 0}, column 0 is free. given[0] = 0 then
        // yields out = {0, 1, 1}, and given[0] = 1 yields {1, 0, 0}.
        for (size_t w = 0; w < words; ++w) acc ^= std::popcount(row[w] & ws.free_ones[w]) & 1;
        ws.value[k] = static_cast<uint8_t>(acc);
    }
    // Only positions that order maps to a column are written, and only to indices inside out.
    const uint64_t n_out = std::min<uint64_t>(order.size(), n_cols);
    for (uint64_t k = 0; k < n_out; ++k)
        if (order[k] < out.size()) out[order[k]] = ws.value[k];
    return true;
}

}  // namespace velmor
