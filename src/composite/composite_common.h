// Small pieces the composite decoders share (not part of their interface).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/check_lists.h"
#include "core/decoder.h"
#include "core/uf_core.h"

namespace velmor {

// Runs fn(UfScratch&) on the calling thread's union-find record, or on a
// fresh one when that record is already lent out, so a warm thread decodes
// without allocating and a re-entrant call still gets a record of its own.
template <class F>
decltype(auto) with_uf_scratch(F&& fn) {
    if (auto lease = thread_uf_scratch()) return fn(**lease);
    UfScratch fresh;
    return fn(fresh);
}

// The given count, else the largest index in any check plus one (1 when no
// check holds an index).
inline uint64_t settle_n_qubits(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    if (n_qubits) return *n_qubits;
    uint64_t largest_plus_one = 1;
    for (const Check& c : checks)
        for (uint32_t q : c) largest_plus_one = std::max<uint64_t>(largest_plus_one, uint64_t{q} + 1);
    return largest_plus_one;
}

}  // namespace velmor
