#include "matching/matching_edges.h"

#include <algorithm>

namespace velmor {

void sort_and_dedupe_edges(std::vector<MwpmEdge>& edges) {
    std::sort(edges.begin(), edges.end(), [](const MwpmEdge& a, const MwpmEdge& b) {
        if (a.u != b.u) return a.u < b.u;
        if (a.v != b.v) return a.v < b.v;
        return a.cost < b.cost;
    });
    edges.erase(std::unique(edges.begin(), edges.end(),
                            [](const MwpmEdge& a, const MwpmEdge& b) { return a.u == b.u && a.v == b.v; }),
                edges.end());
}

}  // namespace velmor
