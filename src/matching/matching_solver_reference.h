// The general matching solver before tuning: the reference the identity tests
// compare the tuned solver with, decision for decision.  Test-only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "matching/matching_solver.h"

namespace velmor::matching_solver_reference {

std::vector<int64_t> sparse_max_weight_matching(uint64_t n, std::span<const SolverEdge> edges, bool max_cardinality);

std::vector<uint64_t> solve(uint64_t n_vertices, std::span<const SolverEdge> edges,
                            std::span<const uint64_t> virtual_vertices);

}  // namespace velmor::matching_solver_reference
