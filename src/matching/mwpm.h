// Exact dense matcher: Edmonds' primal-dual blossom algorithm on small
// defect graphs, O(n^3) time, with a per-thread workspace.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmor {

// Mate-array marker of a vertex left unmatched.
inline constexpr uint64_t kUnmatched = UINT64_MAX;

// Costs are clamped into [-kMaxMatchingCost, kMaxMatchingCost] before use, so
// that no weight, dual or slack of the algorithm can overflow 64 bits
// (weights stay below 2^58, duals and slacks below 2^61).
inline constexpr int64_t kMaxMatchingCost = int64_t{1} << 56;

struct MwpmEdge {
    uint64_t u;     // 0-based
    uint64_t v;     // 0-based
    int64_t cost;
};

struct WeightedEdge {
    uint64_t u;     // 1-based
    uint64_t v;     // 1-based
    int64_t weight;
};

// Minimum-cost matching of vertices 0..n-1.  With edges covering at least
// 80% of the vertex pairs the graph is completed (missing pairs priced above
// every cost) and the result is a minimum-cost perfect matching (one vertex
// left over for odd n); otherwise it is the maximum-weight matching under the
// weights (largest cost + 1 - cost), which need not be perfect.
// mate[i] is i's partner or kUnmatched.  Self-pairs never match, the last
// cost of a repeated pair counts, edges with an endpoint >= n are skipped,
// n = 0 gives an empty result.  Deterministic: ties are broken by the fixed
// ascending scan orders.  Throws only std::bad_alloc.
std::vector<uint64_t> min_weight_perfect_matching(uint64_t n, std::span<const MwpmEdge> edges);

// Maximum-weight matching (over all matchings, not only the largest ones) of
// vertices 1..n; edges with weight <= 0, u == v or an endpoint outside 1..n
// are ignored; weights above 2^58 are clamped.  Result is 0-based as above.
std::vector<uint64_t> max_weight_matching(uint64_t n, std::span<const WeightedEdge> edges);

}  // namespace velmor
