// General minimum-weight perfect matching for large defect graphs, with
// virtual vertices that may stay unmatched or take any number of partners.
// Memory is linear in the graph (the dense matcher's table is quadratic).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmor {

struct SolverEdge {
    uint64_t u;
    uint64_t v;
    int64_t weight;
};

// Weights are clamped into [-kMaxSolverWeight, kMaxSolverWeight].  Duals are
// kept in 64 bits while they stay within kNarrowDualLimitDefault (every slack
// and step is then exact); a run that would leave that bound starts again in
// 128 bits, so no input can overflow the solver's arithmetic and both widths
// make the same decisions.
inline constexpr int64_t kMaxSolverWeight = int64_t{1} << 58;
inline constexpr int64_t kNarrowDualLimitDefault = int64_t{1} << 61;

class MatchingSolver {
public:
    virtual ~MatchingSolver() = default;
    // Indices (ascending) into `edges` of a minimum-weight set of edges that
    // covers every non-virtual vertex exactly once; a virtual vertex may be
    // covered any number of times or not at all.  When no such set exists, a
    // largest possible matching of the non-virtual vertices (the rest left
    // uncovered) of least weight among those.  Edges with an endpoint >=
    // n_vertices, loops and edges between two virtual vertices are ignored.
    virtual std::vector<uint64_t> solve(uint64_t n_vertices, std::span<const SolverEdge> edges,
                                        std::span<const uint64_t> virtual_vertices) = 0;
};

// A new solver instance.
std::unique_ptr<MatchingSolver> new_matching_solver();

// The engine: maximum-weight matching of vertices 0..n-1 by the primal-dual
// blossom method over edge lists, optionally restricted to matchings of
// maximum cardinality.  Returns per vertex the index of its matched edge, or
// -1.  Throws only std::bad_alloc.
std::vector<int64_t> sparse_max_weight_matching(uint64_t n, std::span<const SolverEdge> edges,
                                                bool max_cardinality);

// Test hook: a smaller bound for 64-bit duals (clamped to [0, the default]),
// which sends more runs to the 128-bit rerun.
void set_narrow_dual_limit_for_tests(int64_t limit);

}  // namespace velmor
