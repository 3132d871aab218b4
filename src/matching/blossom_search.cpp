// Blossom candidate search: distances from the boundary node, and each
// defect's nearest other defects with their paths.
#include <cmath>
#include <limits>
#include <new>

#include "common/parallel.h"
#include "common/stop.h"
#include "common/thread_lease.h"
#include "matching/blossom.h"

namespace velmor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kEps = 1e-12;
constexpr uint64_t kNone = UINT64_MAX;

using HeapEntry = std::pair<double, uint64_t>;

// Binary min-heap on distance alone.  The order among equal distances is a
// fixed consequence of these two procedures, and so are the search results.
void heap_sift_up(std::vector<HeapEntry>& h, size_t pos) {
    HeapEntry item = h[pos];
    while (pos > 0) {
        size_t parent = (pos - 1) / 2;
        if (!(h[parent].first > item.first)) break;
        h[pos] = h[parent];
        pos = parent;
    }
    h[pos] = item;
}

void heap_push(std::vector<HeapEntry>& h, HeapEntry e) {
    h.push_back(e);
    heap_sift_up(h, h.size() - 1);
}

HeapEntry heap_pop(std::vector<HeapEntry>& h) {
    HeapEntry top = h.front();
    HeapEntry last = h.back();
    h.pop_back();
    if (h.empty()) return top;
    // Sink the hole to the bottom along the smaller child (the right one on
    // ties), drop the last entry there and let it rise.
    size_t end = h.size(), pos = 0, child = 1;
    while (end >= 2 && child <= end - 2) {
        if (h[child + 1].first <= h[child].first) ++child;
        h[pos] = h[child];
        pos = child;
        child = 2 * pos + 1;
    }
    if (child == end - 1) {
        h[pos] = h[child];
        pos = child;
    }
    h[pos] = last;
    heap_sift_up(h, pos);
    return top;
}

template <class V, class T>
void grow_filled(V& v, uint64_t n, T value) {
    if (n > v.max_size()) throw std::bad_alloc();
    if (v.size() < n) v.resize(static_cast<size_t>(n), value);
}

// The defect index of every node, per thread, for one whole collection.
struct DefectIndexTag {};
using DefectIndexLease = ThreadLease<std::vector<int32_t>, DefectIndexTag>;

struct SearchContext {
    const BlossomGraph* graph;
    std::span<const uint64_t> defect_nodes;
    std::span<const int32_t> defect_index_by_node;
    uint64_t k;
    std::vector<std::vector<MatchCandidate>>* out;
};

std::vector<MatchCandidate> search_from(PathSearchWorkspace& ws, const SearchContext& ctx, size_t i) {
    const uint64_t nodes = ctx.graph->adjacency.size();
    reset_path_search_workspace(ws, nodes);
    return blossom_nearest_defects(ws, ctx.graph->adjacency, nodes, ctx.defect_nodes[i], ctx.defect_index_by_node,
                                   ctx.k, ctx.graph->uniform_weights);
}


}  // namespace

PathSearchWorkspace new_path_search_workspace(uint64_t n) {
    PathSearchWorkspace ws;
    grow_path_search_workspace(ws, n);
    ws.touched.reserve(128);
    ws.queue.reserve(128);
    ws.heap.reserve(128);
    return ws;
}

void grow_path_search_workspace(PathSearchWorkspace& ws, uint64_t n) {
    if (ws.dist.size() >= n) return;
    grow_filled(ws.dist, n, kInf);
    grow_filled(ws.pred, n, kNone);
    grow_filled(ws.pred_qubit, n, int32_t{-1});
    grow_filled(ws.visited, n, uint8_t{0});
}

void reset_path_search_workspace(PathSearchWorkspace& ws, uint64_t n) {
    grow_path_search_workspace(ws, n);
    for (uint64_t x : ws.touched) {
        ws.dist[x] = kInf;
        ws.pred[x] = kNone;
        ws.pred_qubit[x] = -1;
        ws.visited[x] = 0;
    }
    ws.touched.clear();
    ws.queue.clear();
    ws.queue_head = 0;
    ws.heap.clear();
}

BoundarySearch blossom_boundary_search(const BlossomGraph& g) {
    const uint64_t nodes = g.adjacency.size();
    BoundarySearch bs;
    bs.distance.assign(nodes, kInf);
    bs.pred.assign(nodes, kNone);
    bs.pred_qubit.assign(nodes, -1);
    if (nodes == 0) return bs;
    const uint64_t source = nodes - 1;
    bs.distance[source] = 0.0;
    if (g.uniform_weights) {
        std::vector<uint64_t> queue{source};
        for (size_t head = 0; head < queue.size(); ++head) {
            uint64_t u = queue[head];
            for (const auto& e : g.adjacency[u]) {
                if (bs.distance[e.neighbour] != kInf) continue;
                bs.distance[e.neighbour] = bs.distance[u] + 1.0;
                bs.pred[e.neighbour] = u;
                bs.pred_qubit[e.neighbour] = static_cast<int32_t>(e.qubit);
                queue.push_back(e.neighbour);
            }
        }
        return bs;
    }
    // Each node is expanded at most once and never relaxed once settled.
    // With non-negative weights that changes nothing (a stale pop or a
    // settled node could not be improved); with negative weights, which
    // construction accepts, it is what makes the search end and keeps the
    // predecessor chains free of cycles.
    std::vector<uint8_t> settled(nodes, 0);
    std::vector<HeapEntry> heap;
    heap_push(heap, {0.0, source});
    while (!heap.empty()) {
        auto [d, u] = heap_pop(heap);
        if (d > bs.distance[u] + kEps || settled[u]) continue;
        settled[u] = 1;
        for (const auto& e : g.adjacency[u]) {
            double nd = d + e.weight;
            if (!settled[e.neighbour] && bs.distance[e.neighbour] - kEps > nd) {
                bs.distance[e.neighbour] = nd;
                bs.pred[e.neighbour] = u;
                bs.pred_qubit[e.neighbour] = static_cast<int32_t>(e.qubit);
                heap_push(heap, {nd, e.neighbour});
            }
        }
    }
    return bs;
}

namespace {

// The search from `source`: settles nodes in order and calls
// on_settle(node, distance) for each, the source first, until it returns
// true or nothing is left.  Live searches and cache fills both run this one
// loop, so a filled settle order is the live one by construction.
template <class OnSettle>
void settle_from(PathSearchWorkspace& ws, const std::vector<std::vector<BlossomEdge>>& adjacency, uint64_t source,
                 bool uniform, OnSettle&& on_settle) {
    ws.dist[source] = 0.0;
    ws.touched.push_back(source);
    if (uniform) {
        ws.queue.push_back(source);
        while (ws.queue_head < ws.queue.size()) {
            uint64_t u = ws.queue[ws.queue_head++];
            if (on_settle(u, ws.dist[u])) return;
            for (const auto& e : adjacency[u]) {
                uint64_t v = e.neighbour;
                if (ws.dist[v] != kInf) continue;
                ws.dist[v] = ws.dist[u] + 1.0;
                ws.pred[v] = u;
                ws.pred_qubit[v] = static_cast<int32_t>(e.qubit);
                ws.touched.push_back(v);
                ws.queue.push_back(v);
            }
        }
        return;
    }
    heap_push(ws.heap, {0.0, source});
    while (!ws.heap.empty()) {
        auto [d, u] = heap_pop(ws.heap);
        if (ws.visited[u]) continue;
        ws.visited[u] = 1;
        if (on_settle(u, d)) return;
        for (const auto& e : adjacency[u]) {
            uint64_t v = e.neighbour;
            double nd = d + e.weight;
            // A settled node is final (see the boundary search).
            if (!ws.visited[v] && ws.dist[v] - kEps > nd) {
                if (ws.dist[v] == kInf) ws.touched.push_back(v);
                ws.dist[v] = nd;
                ws.pred[v] = u;
                ws.pred_qubit[v] = static_cast<int32_t>(e.qubit);
                heap_push(ws.heap, {nd, v});
            }
        }
    }
}

}  // namespace

std::vector<MatchCandidate> blossom_nearest_defects(PathSearchWorkspace& ws,
                                                    const std::vector<std::vector<BlossomEdge>>& adjacency,
                                                    uint64_t node_count, uint64_t source,
                                                    std::span<const int32_t> defect_index_by_node, uint64_t k,
                                                    bool uniform) {
    (void)node_count;
    std::vector<MatchCandidate> found;
    found.reserve(static_cast<size_t>(k));
    settle_from(ws, adjacency, source, uniform, [&](uint64_t u, double distance) {
        if (defect_index_by_node[u] < 0 || u == source) return false;
        MatchCandidate c;
        c.defect = static_cast<uint64_t>(defect_index_by_node[u]);
        c.distance = distance;
        c.path.reserve(16);
        uint64_t x = u;
        do {
            c.path.push_back(static_cast<uint32_t>(ws.pred_qubit[x]));
            x = ws.pred[x];
        } while (x != source && x != kNone);
        found.push_back(std::move(c));
        return found.size() >= k;
    });
    return found;
}

void blossom_settle(PathSearchWorkspace& ws, const BlossomGraph& graph, uint64_t source, uint32_t limit,
                    SourceSearch& out) {
    const uint64_t nodes = graph.adjacency.size();
    const bool by_node = out.rank_by_node != nullptr;
    if (by_node) {
        std::fill_n(out.dist_by_node.get(), nodes, kInf);
        std::fill_n(out.rank_by_node.get(), nodes, SourceSearch::kNotSettled16);
    }
    // Ranks of settled nodes while filling a prefix: the workspace's arrays
    // are in use, so a map of our own.
    std::vector<uint32_t> local_rank;
    if (!by_node) local_rank.assign(nodes, kNotSettled);
    auto rank_of = [&](uint64_t x) -> uint32_t {
        if (!by_node) return local_rank[x];
        const uint16_t r = out.rank_by_node[x];
        return r == SourceSearch::kNotSettled16 ? kNotSettled : r;
    };
    auto set_rank = [&](uint64_t x, uint32_t r) {
        if (by_node)
            out.rank_by_node[x] = static_cast<uint16_t>(r);
        else
            local_rank[x] = r;
    };
    uint32_t rank = 0;
    bool stopped = false;
    if (limit > 0)
        settle_from(ws, graph.adjacency, source, graph.uniform_weights, [&](uint64_t u, double distance) {
            const uint64_t p = ws.pred[u];
            if (by_node)
                out.dist_by_node[u] = distance;
            else
                out.dist[rank] = distance;
            out.node[rank] = static_cast<uint32_t>(u);
            // A settled node's predecessor was settled before it.
            out.pred_rank[rank] = p == kNone ? kNotSettled : rank_of(p);
            out.pred_qubit[rank] = static_cast<uint32_t>(ws.pred_qubit[u]);
            set_rank(u, rank++);
            return stopped = rank >= limit;
        });
    out.settled = rank;
    out.complete = !stopped;
    if (stopped) {
        // A search cut exactly at its last node is complete as well.
        bool more = false;
        for (uint64_t x : ws.touched) more = more || rank_of(x) == kNotSettled;
        out.complete = !more;
    }
}

BlossomSearchCache::BlossomSearchCache(const BlossomGraph& graph, size_t budget)
    : slots_(graph.adjacency.size(), budget) {}

const BoundarySearch& BlossomSearchCache::boundary(const BlossomGraph& graph) const {
    std::call_once(boundary_once_, [&] {
        boundary_ = blossom_boundary_search(graph);
        boundary_bytes_.store(boundary_.distance.size() * (sizeof(double) + sizeof(uint64_t) + sizeof(int32_t)),
                              std::memory_order_relaxed);
    });
    return boundary_;
}

const SourceSearch* BlossomSearchCache::source(const BlossomGraph& graph, uint64_t node,
                                               PathSearchWorkspace& ws) const {
    if (const SourceSearch* s = peek(node)) return s;
    const size_t nodes = slots_.size();
    if (node >= nodes) return nullptr;
    // Every source gets an equal share of the budget: the whole search with
    // its ranks when that fits, else the longest prefix that does.
    const size_t share = slots_.budget() / nodes;
    const bool whole = share >= nodes * SourceSearch::bytes_per_node_complete && nodes < SourceSearch::kNotSettled16;
    const size_t limit = whole ? nodes : std::min(nodes, share / SourceSearch::bytes_per_rank);
    if (limit < kMinPrefix && limit < nodes) return nullptr;
    const size_t bytes =
        (whole ? nodes * SourceSearch::bytes_per_node_complete : limit * SourceSearch::bytes_per_rank) +
        sizeof(SourceSearch);
    return slots_.get_or_make(static_cast<size_t>(node), bytes, [&] {
        auto fresh = std::make_unique<SourceSearch>();
        if (whole) {
            fresh->dist_by_node = std::make_unique_for_overwrite<double[]>(nodes);
            fresh->rank_by_node = std::make_unique_for_overwrite<uint16_t[]>(nodes);
        } else {
            fresh->dist = std::make_unique_for_overwrite<double[]>(limit);
        }
        fresh->node = std::make_unique_for_overwrite<uint32_t[]>(limit);
        fresh->pred_rank = std::make_unique_for_overwrite<uint32_t[]>(limit);
        fresh->pred_qubit = std::make_unique_for_overwrite<uint32_t[]>(limit);
        reset_path_search_workspace(ws, nodes);
        blossom_settle(ws, graph, node, static_cast<uint32_t>(limit), *fresh);
        return fresh;
    });
}

const BlossomSearchCache::QubitChecks& BlossomSearchCache::qubit_checks(const CheckLists& checks,
                                                                       uint64_t n_qubits) const {
    std::call_once(qubit_checks_once_, [&] {
        uint64_t mentions = 0;
        for (const auto& c : checks) mentions += c.size();
        if (checks.size() > UINT32_MAX || mentions > UINT32_MAX) throw std::bad_alloc();
        QubitChecks qc;
        qc.begin.assign(static_cast<size_t>(n_qubits) + 1, 0);
        for (const auto& c : checks)
            for (uint32_t q : c)
                if (q < n_qubits) ++qc.begin[q + 1];
        for (uint64_t q = 0; q < n_qubits; ++q) qc.begin[q + 1] += qc.begin[q];
        qc.check.resize(qc.begin[n_qubits]);
        std::vector<uint32_t> fill(qc.begin.begin(), qc.begin.end() - 1);
        for (size_t c = 0; c < checks.size(); ++c)
            for (uint32_t q : checks[c])
                if (q < n_qubits) qc.check[fill[q]++] = static_cast<uint32_t>(c);
        qubit_checks_ = std::move(qc);
    });
    return qubit_checks_;
}

std::shared_ptr<const BlossomSearchCache> make_blossom_search_cache(const BlossomGraph& graph, size_t budget) {
    if (graph.adjacency.size() >= kNotSettled) return nullptr;
    return std::make_shared<const BlossomSearchCache>(graph, budget);
}

namespace {

// Runs fn(workspace, i) for i in [0, n): on the calling thread, or in
// parallel on the record's private pool or the process-wide pool, as the
// decode's rule says.  Results are written per i, so the order of the calls
// changes nothing.
bool searches_in_parallel(const BlossomDecoder& decoder, size_t n) {
    return n > kDenseMatchingLimit || (n >= 4 && decoder.intra_par);
}

template <class F>
void for_each_search(const BlossomDecoder& decoder, size_t n, F&& fn) {
    if (!searches_in_parallel(decoder, n)) {
        ThreadLease<PathSearchWorkspace> ws;
        for (size_t i = 0; i < n; ++i) {
            stop_point();  // only here: the pool's task bodies are not stopped midway
            fn(*ws, i);
        }
    } else if (decoder.intra_pool) {
        decoder.intra_pool->parallel_for(n, [&](size_t i) {
            ThreadLease<PathSearchWorkspace> ws;
            fn(*ws, i);
        });
    } else {
        parallel_chunks(n, 1, [&](size_t begin, size_t end) {
            ThreadLease<PathSearchWorkspace> ws;
            for (size_t i = begin; i < end; ++i) fn(*ws, i);
        });
    }
}

}  // namespace

std::vector<std::vector<MatchCandidate>> blossom_collect_candidates(const BlossomDecoder& decoder,
                                                                    const BlossomGraph& graph,
                                                                    std::span<const uint64_t> defect_nodes,
                                                                    uint64_t k) {
    const size_t n = defect_nodes.size();
    const uint64_t nodes = graph.adjacency.size();
    if (n > size_t{INT32_MAX}) throw std::bad_alloc();
    // Held for the whole collection: a decode that starts on this thread
    // meanwhile (a waiting thread may run other tasks of its pool) gets its
    // own.
    DefectIndexLease index_lease;
    std::vector<int32_t>& index_by_node = *index_lease;
    index_by_node.clear();
    grow_filled(index_by_node, nodes, int32_t{-1});
    for (size_t i = 0; i < n; ++i) index_by_node[defect_nodes[i]] = static_cast<int32_t>(i);

    std::vector<std::vector<MatchCandidate>> lists(n);
    SearchContext ctx{&graph, defect_nodes, index_by_node, k, &lists};
    for_each_search(decoder, n, [&](PathSearchWorkspace& ws, size_t i) { lists[i] = search_from(ws, ctx, i); });
    return lists;
}

void blossom_prepare_searches(const BlossomDecoder& decoder, const BlossomGraph& graph,
                              std::span<const uint64_t> defect_nodes, std::span<const int32_t> index_by_node,
                              uint64_t k, std::span<const SourceSearch*> slots,
                              std::vector<std::vector<MatchCandidate>>& live) {
    const size_t n = defect_nodes.size();
    const BlossomSearchCache* cache = graph.search_cache.get();
    bool missing = false;
    for (size_t i = 0; i < n; ++i) {
        slots[i] = cache ? cache->peek(defect_nodes[i]) : nullptr;
        missing = missing || slots[i] == nullptr;
    }
    // A private pool was asked for explicitly: the per-defect work runs on it
    // as the rule says, even when every search is kept and the work is only
    // reading them.  On the process-wide pool kept searches are read inline.
    const bool on_private_pool = decoder.intra_pool && searches_in_parallel(decoder, n);
    if (!missing && !on_private_pool) return;
    SearchContext ctx{&graph, defect_nodes, index_by_node, k, &live};
    for_each_search(decoder, n, [&](PathSearchWorkspace& ws, size_t i) {
        if (slots[i] != nullptr) return;
        if (cache) slots[i] = cache->source(graph, defect_nodes[i], ws);
        if (slots[i] == nullptr) live[i] = search_from(ws, ctx, i);
    });
}

}  // namespace velmor
