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

// Weights are clamped into [-kMaxSolverWeight, kMaxSolverWeight]; duals are
// kept in 128 bits, so no input can overflow the solver's arithmetic.
inline constexpr int64_t kMaxSolverWeight = int64_t{1} << 58;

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

}  // namespace velmor
