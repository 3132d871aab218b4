// Small pieces the composite decoders share (not part of their interface).
#pragma once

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

}  // namespace velmor
