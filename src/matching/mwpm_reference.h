// The dense matcher before tuning, with its own per-thread workspace: the
// reference the identity tests compare the tuned matcher with.  Test-only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "matching/mwpm.h"

namespace velmor::mwpm_reference {

std::vector<uint64_t> min_weight_perfect_matching(uint64_t n, std::span<const MwpmEdge> edges);
std::vector<uint64_t> max_weight_matching(uint64_t n, std::span<const WeightedEdge> edges);

}  // namespace velmor::mwpm_reference
