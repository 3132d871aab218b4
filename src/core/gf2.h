// Solving H x = s over GF(2), with H given as check lists (one list of
// variable indices per row) and s as one syndrome byte per row (bit 0 used).
// Rows are packed into 64-bit words, lowest bit first, with the right-hand
// side as an augmented bit at position n; both entry points share one
// Gauss-Jordan elimination.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/check_lists.h"

namespace velmor {

// Caller-owned storage of gf2_eliminate_in_order.  Every call clears and
// refills the arrays, keeping their capacity, so a workspace that has grown to
// the largest problem allocates nothing more.  One thread at a time.
struct Gf2Workspace {
    std::vector<uint64_t> row_words;   // n_rows x words-per-row, row after row
    std::vector<uint64_t> column_pos;  // position of each column in the elimination order
    std::vector<uint64_t> pivot_row;   // per position: pivot row, or UINT64_MAX when free
    std::vector<uint8_t> value;        // per position: solved value
    std::vector<uint64_t> free_ones;   // packed mask of free positions whose value is 1
};

// One solution with every free variable 0 (exactly n_vars bytes, each 0 or 1),
// or nullopt when the system is inconsistent.  One row per check list; the
// syndrome needs at least one byte per list (bytes beyond are ignored).
// Indices >= n_vars are ignored; an index listed twice cancels.  Allocates on
// every call (the rare repair path); throws std::bad_alloc when it cannot.
std::optional<std::vector<uint8_t>> gf2_solve(const CheckLists& checks, uint64_t n_vars,
                                              std::span<const uint8_t> syndrome);

// Eliminates the columns in the caller's order: order[k] is the column placed
// at position k (a permutation of 0..n_cols-1), so columns listed first take
// pivots first.  One row per syndrome byte, row i built from checks[i].  Free
// positions take given[order[k]] & 1; pivot positions are solved from them.
// Returns true and writes out[order[k]] for every k when consistent; returns
// false and leaves `out` untouched when not.  Allocation-free once `ws` has
// grown.
bool gf2_eliminate_in_order(const CheckLists& checks, uint64_t n_cols,
                            std::span<const uint8_t> syndrome, std::span<const uint64_t> order,
                            std::span<const uint8_t> given, Gf2Workspace& ws,
                            std::span<uint8_t> out);

}  // namespace velmor
