// The edge list handed to a matcher: candidate pairs of defects (and of a
// defect with the boundary vertex), each pair once at its cheapest cost.
#pragma once

#include <cstdint>
#include <vector>

#include "matching/mwpm.h"

namespace velmor {

// Defect counts above this go to the sparse solver (and search for their
// candidates in parallel); up to it the exact dense matcher serves.
inline constexpr uint64_t kDenseMatchingLimit = 40;

// Above kDenseMatchingLimit defects, each defect keeps about
// kCandidateMultiplier * sqrt(defects) nearest candidates.
inline constexpr double kCandidateMultiplier = 2.0;

// Sorts by (u, v, cost) and keeps the first (cheapest) edge of each (u, v).
// Callers put the smaller endpoint first.
void sort_and_dedupe_edges(std::vector<MwpmEdge>& edges);
// The same list, by buckets of u when every u is below vertex_count (faster
// for the short per-vertex lists of a candidate graph).
void sort_and_dedupe_edges(std::vector<MwpmEdge>& edges, uint64_t vertex_count);

}  // namespace velmor
