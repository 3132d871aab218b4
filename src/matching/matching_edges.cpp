#include "matching/matching_edges.h"

#include <algorithm>

#include "common/thread_lease.h"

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

namespace {

struct BucketScratch {
    std::vector<size_t> start;
    std::vector<MwpmEdge> sorted;
};

bool edge_before(const MwpmEdge& a, const MwpmEdge& b) {
    if (a.v != b.v) return a.v < b.v;
    return a.cost < b.cost;
}

}  // namespace

void sort_and_dedupe_edges(std::vector<MwpmEdge>& edges, uint64_t vertex_count) {
    // Equal (u, v, cost) edges are indistinguishable, so any sort by that key
    // gives the very list the comparison sort gives.  Buckets by u (counting
    // sort), then each short bucket by insertion.
    if (edges.size() <= 24) {
        // A short list: insertion by the whole key.
        for (size_t i = 1; i < edges.size(); ++i) {
            MwpmEdge x = edges[i];
            size_t j = i;
            for (; j > 0 && (x.u < edges[j - 1].u || (x.u == edges[j - 1].u && edge_before(x, edges[j - 1]))); --j)
                edges[j] = edges[j - 1];
            edges[j] = x;
        }
        size_t out = 0;
        for (size_t i = 0; i < edges.size(); ++i)
            if (i == 0 || edges[i].u != edges[out - 1].u || edges[i].v != edges[out - 1].v) edges[out++] = edges[i];
        edges.resize(out);
        return;
    }
    if (vertex_count == 0 || vertex_count > 4 * edges.size() + 64) {
        sort_and_dedupe_edges(edges);
        return;
    }
    for (const auto& e : edges)
        if (e.u >= vertex_count) {
            sort_and_dedupe_edges(edges);
            return;
        }
    ThreadLease<BucketScratch> lease;
    auto& start = lease->start;
    auto& sorted = lease->sorted;
    start.assign(static_cast<size_t>(vertex_count) + 1, 0);
    for (const auto& e : edges) ++start[e.u + 1];
    for (size_t u = 0; u < vertex_count; ++u) start[u + 1] += start[u];
    sorted.resize(edges.size());
    for (const auto& e : edges) sorted[start[e.u]++] = e;  // start[u] is now bucket u's end
    size_t out = 0, begin = 0;
    for (size_t u = 0; u < vertex_count; ++u) {
        const size_t end = start[u];
        for (size_t i = begin + 1; i < end; ++i) {
            MwpmEdge x = sorted[i];
            size_t j = i;
            for (; j > begin && edge_before(x, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
            sorted[j] = x;
        }
        for (size_t i = begin; i < end; ++i)
            if (i == begin || sorted[i].v != sorted[i - 1].v) edges[out++] = sorted[i];
        begin = end;
    }
    edges.resize(out);
}

}  // namespace velmor
