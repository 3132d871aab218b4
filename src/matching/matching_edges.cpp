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
    // Pair table of small graphs: per u, a bit per v that has an edge, and
    // that edge's lowest cost (valid only where the bit is set).
    std::vector<uint64_t> present;
    std::vector<int64_t> cost;
};

bool edge_before(const MwpmEdge& a, const MwpmEdge& b) {
    if (a.v != b.v) return a.v < b.v;
    return a.cost < b.cost;
}

// Up to this many vertices the pair table serves (its cost array then holds
// at most 16384 entries, touched only where edges are).
constexpr uint64_t kPairTableVertices = 128;

// The sorted, deduplicated list read off a pair table: rows in ascending u,
// set bits in ascending v, each at its lowest cost.  Every endpoint must be
// below vertex_count (at most kPairTableVertices).
void dedupe_by_pair_table(std::vector<MwpmEdge>& edges, uint64_t vertex_count, BucketScratch& s) {
    const size_t nv = static_cast<size_t>(vertex_count);
    const size_t words = (nv + 63) / 64;
    if (s.present.size() < nv * words) s.present.resize(nv * words, 0);  // all zero between calls
    if (s.cost.size() < nv * nv) s.cost.resize(nv * nv);
    uint64_t* present = s.present.data();
    int64_t* cost = s.cost.data();
    for (const auto& e : edges) {
        const size_t cell = static_cast<size_t>(e.u) * nv + static_cast<size_t>(e.v);
        uint64_t& word = present[static_cast<size_t>(e.u) * words + static_cast<size_t>(e.v / 64)];
        const uint64_t bit = uint64_t{1} << (e.v % 64);
        const int64_t old = cost[cell];
        cost[cell] = (word & bit) && old < e.cost ? old : e.cost;
        word |= bit;
    }
    size_t out = 0;
    for (size_t u = 0; u < nv; ++u) {
        for (size_t w = 0; w < words; ++w) {
            uint64_t bits = present[u * words + w];
            if (bits == 0) continue;
            present[u * words + w] = 0;
            do {
                const size_t v = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                bits &= bits - 1;
                edges[out++] = MwpmEdge{u, v, cost[u * nv + v]};
            } while (bits != 0);
        }
    }
    edges.resize(out);
}

}  // namespace

void sort_and_dedupe_edges(std::vector<MwpmEdge>& edges, uint64_t vertex_count) {
    // Equal (u, v, cost) edges are indistinguishable, so any sort by that key
    // gives the very list the comparison sort gives.  Small graphs: a table
    // of pairs read in order.  Otherwise buckets by u (counting sort), then
    // each short bucket by insertion.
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
    if (vertex_count <= kPairTableVertices) {
        bool in_range = true;
        for (const auto& e : edges) in_range = in_range && e.v < vertex_count;
        if (in_range) {
            dedupe_by_pair_table(edges, vertex_count, *lease);
            return;
        }
    }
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
