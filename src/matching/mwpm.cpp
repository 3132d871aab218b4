#include "matching/mwpm.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "common/stop.h"
#include "common/thread_lease.h"

namespace velmor {
namespace {

using Slot = uint32_t;

// Weights handed to the blossom algorithm never exceed this, which keeps every
// dual (at most about 4 * weight) and slack far below the 2^61 - 1 start of
// the dual step and below the 64-bit limit.
constexpr int64_t kMaxWeight = int64_t{1} << 58;
constexpr int64_t kDualStepStart = (int64_t{1} << 61) - 1;
// Slots are 32-bit; the table needs (2n + 1)^2 entries anyway, so a larger n
// could never be allocated.
constexpr uint64_t kMaxVertices = (uint64_t{UINT32_MAX} - 1) / 2;

struct TableEntry {
    Slot row_end;
    Slot col_end;
    int64_t weight;
};

struct Best {
    int64_t slack;
    Slot from;
};

struct AdjEntry {
    int64_t twice_weight;
    Slot v;
};

// Above every slack (they stay below 2^61), so an empty best loses
// every comparison.
constexpr int64_t kNoSlack = INT64_MAX;

struct MwpmWorkspace {
    std::vector<TableEntry> edge_table;
    std::vector<int64_t> dual;
    std::vector<Slot> matched_to;
    // best[x].from is the vertex whose entry into x has the least slack
    // found so far (0: none), best[x].slack that slack at the current duals
    // (kNoSlack while from is 0): offers compare without the table.
    std::vector<Best> best;
    std::vector<Slot> top_slot;
    std::vector<Slot> reached_from;
    std::vector<int8_t> side;
    std::vector<uint64_t> visit_stamp;
    std::vector<Slot> member_slot;  // one row of n + 1 per slot, flat
    std::vector<std::vector<Slot>> cycle;
    std::vector<std::vector<Slot>> neighbours;
    // The vertices' neighbour lists again, flat, with twice the edge weight:
    // the scan reads a vertex pair's slack without touching the table.
    std::vector<AdjEntry> adjacency;
    std::vector<size_t> adjacency_begin;  // per vertex, n + 2 entries
    std::vector<int64_t> row_slack;        // slack of each entry of the row a new blossom is building
    // The minimum-cost form's inputs: the completed cost matrix, or the
    // edges handed on with their weights.
    std::vector<int64_t> cost;
    std::vector<WeightedEdge> emitted;
    std::vector<Slot> scan_queue;
    size_t queue_head = 0;
    std::vector<Slot> walk;  // explicit stack for the nested-blossom walks
    std::vector<std::pair<Slot, Slot>> match_stack;
    uint64_t vertex_count = 0;
    uint64_t slot_count = 0;
    uint64_t stride = 0;
    uint64_t stamp = 0;
};

template <class V>
void grow_to(V& v, uint64_t count) {
    if (count > v.max_size()) throw std::bad_alloc();
    if (v.size() < count) v.resize(static_cast<size_t>(count));
}

class Matcher {
public:
    Matcher(MwpmWorkspace& ws, Slot n) : w_(ws), n_(n), stride_(2 * size_t{n} + 1) {}

    std::vector<uint64_t> run(std::span<const WeightedEdge> edges) {
        grow();
        reset();
        for (Slot j = 1; j <= n_; ++j)
            for (Slot k = 1; k <= n_; ++k) at(j, k) = TableEntry{j, k, 0};
        int64_t wmax = 0;
        for (const auto& e : edges) {
            if (e.weight <= 0 || e.u == e.v || e.u < 1 || e.v < 1 || e.u > n_ || e.v > n_) continue;
            Slot u = static_cast<Slot>(e.u), v = static_cast<Slot>(e.v);
            int64_t weight = std::min(e.weight, kMaxWeight);
            at(u, v).weight = weight;
            at(v, u).weight = weight;
            w_.neighbours[u].push_back(v);
            w_.neighbours[v].push_back(u);
            wmax = std::max(wmax, weight);
        }
        for (Slot x = 1; x <= n_; ++x) {
            auto& nb = w_.neighbours[x];
            // Callers mostly hand over edges sorted by endpoint, which leaves
            // every list sorted already.
            if (!std::is_sorted(nb.begin(), nb.end())) std::sort(nb.begin(), nb.end());
            nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
        }
        return solve(wmax);
    }

    // The same as run() on the edges (i + 1, j + 1, top + 1 - cost[i][j]) for
    // every pair i < j in ascending order, cost being a symmetric n x n
    // matrix: the completed graph, loaded without listing its edges.
    std::vector<uint64_t> run_complete(const int64_t* cost, int64_t top) {
        grow();
        reset();
        int64_t wmax = 0;
        for (Slot j = 1; j <= n_; ++j) {
            TableEntry* row = &at(j, 0);
            const int64_t* crow = cost + size_t{j - 1} * n_ - 1;
            auto& nb = w_.neighbours[j];
            nb.resize(n_ - 1);
            Slot* out = nb.data();
            for (Slot k = 1; k <= n_; ++k) {
                int64_t weight = 0;
                if (k != j) {
                    weight = std::min(top + 1 - crow[k], kMaxWeight);
                    *out++ = k;
                }
                row[k] = TableEntry{j, k, weight};
                wmax = std::max(wmax, weight);
            }
        }
        return solve(wmax);
    }

private:
    std::vector<uint64_t> solve(int64_t wmax) {
        size_t total = 0;
        for (Slot x = 1; x <= n_; ++x) {
            w_.dual[x] = wmax;
            total += w_.neighbours[x].size();
        }
        auto& adj = w_.adjacency;
        adj.clear();
        adj.reserve(total);
        for (Slot x = 1; x <= n_; ++x) {
            w_.adjacency_begin[x] = adj.size();
            for (Slot v : w_.neighbours[x]) adj.push_back(AdjEntry{2 * at(x, v).weight, v});
        }
        w_.adjacency_begin[n_ + 1] = adj.size();
        do {
            stop_point();
        } while (phase());
        std::vector<uint64_t> mate(n_);
        for (Slot i = 1; i <= n_; ++i) mate[i - 1] = uint64_t{w_.matched_to[i]} - 1;
        return mate;
    }

    MwpmWorkspace& w_;
    Slot n_;
    size_t stride_;

    TableEntry& at(Slot r, Slot c) { return w_.edge_table[r * stride_ + c]; }
    Slot& member(Slot b, Slot x) { return w_.member_slot[b * (size_t{n_} + 1) + x]; }
    int64_t slack(const TableEntry& e) const { return w_.dual[e.row_end] + w_.dual[e.col_end] - 2 * e.weight; }
    Slot slot_count() const { return static_cast<Slot>(w_.slot_count); }

    void grow() {
        uint64_t slots = 2 * uint64_t{n_} + 1;
        grow_to(w_.edge_table, slots * slots);
        if (w_.dual.size() < slots) {
            grow_to(w_.dual, slots);
            grow_to(w_.matched_to, slots);
            grow_to(w_.best, slots);
            grow_to(w_.row_slack, slots);
            grow_to(w_.top_slot, slots);
            grow_to(w_.reached_from, slots);
            grow_to(w_.side, slots);
            grow_to(w_.visit_stamp, slots);
            grow_to(w_.cycle, slots);
            grow_to(w_.neighbours, slots);
        }
        grow_to(w_.adjacency_begin, uint64_t{n_} + 2);
        grow_to(w_.member_slot, slots * (uint64_t{n_} + 1));
    }

    void reset() {
        w_.vertex_count = n_;
        w_.slot_count = n_;
        w_.stride = stride_;
        w_.stamp = 0;
        for (size_t s = 0; s < stride_; ++s) {
            w_.matched_to[s] = w_.reached_from[s] = 0;
            w_.best[s] = Best{kNoSlack, 0};
            w_.side[s] = 0;
            w_.visit_stamp[s] = 0;
            w_.dual[s] = 0;
            w_.top_slot[s] = static_cast<Slot>(s);
            w_.cycle[s].clear();
            w_.neighbours[s].clear();
        }
        w_.scan_queue.clear();
        w_.queue_head = 0;
        // Member rows are read for blossoms only, and a blossom writes its
        // whole row when it forms: the vertices' rows need no reset.
    }

    // --- queue and nested-blossom walks --------------------------------

    void enqueue(Slot x) {
        if (x <= n_) [[likely]]
            w_.scan_queue.push_back(x);
        else
            enqueue_blossom(x);
    }

    [[gnu::noinline]] void enqueue_blossom(Slot x) {
        auto& st = w_.walk;
        st.clear();
        st.push_back(x);
        while (!st.empty()) {
            Slot s = st.back();
            st.pop_back();
            if (s <= n_) {
                w_.scan_queue.push_back(s);
            } else {
                const auto& cyc = w_.cycle[s];
                for (size_t i = cyc.size(); i-- > 0;) st.push_back(cyc[i]);
            }
        }
    }

    void set_top(Slot x, Slot b) {
        auto& st = w_.walk;
        st.clear();
        st.push_back(x);
        while (!st.empty()) {
            Slot s = st.back();
            st.pop_back();
            w_.top_slot[s] = b;
            if (s > n_)
                for (Slot c : w_.cycle[s]) st.push_back(c);
        }
    }

    void clear_queue() {
        w_.scan_queue.clear();
        w_.queue_head = 0;
    }

    // --- best entries ---------------------------------------------------

    // Takes u when the entry u -> x has a strictly smaller slack than the
    // current best (an equal slack keeps the earlier choice).
    void offer(Slot u, Slot x, int64_t s) {
        Best& b = w_.best[x];
        if (s < b.slack) b = Best{s, u};
    }

    void clear_best(Slot x) {
        w_.best[x] = Best{kNoSlack, 0};
    }

    void recompute_best(Slot x) {
        clear_best(x);
        const Slot* top = w_.top_slot.data();
        const int8_t* side = w_.side.data();
        for (Slot u : w_.neighbours[x]) {
            const TableEntry& e = at(u, x);
            if (e.weight > 0 && top[u] != x && side[top[u]] == 0) offer(u, x, slack(e));
        }
    }

    // Position of sub-blossom r in b's cycle, reversing the cycle (all but
    // the base) when r sits at an odd position so the even path is taken.
    size_t position(Slot b, Slot r) {
        auto& cyc = w_.cycle[b];
        size_t p = static_cast<size_t>(std::find(cyc.begin(), cyc.end(), r) - cyc.begin());
        if (p % 2 == 1) {
            std::reverse(cyc.begin() + 1, cyc.end());
            p = cyc.size() - p;
        }
        return p;
    }

    // --- augmentation ---------------------------------------------------

    void match_towards(Slot u0, Slot v0) {
        auto& st = w_.match_stack;
        st.clear();
        st.emplace_back(u0, v0);
        while (!st.empty()) {
            auto [u, v] = st.back();
            st.pop_back();
            TableEntry e = at(u, v);
            w_.matched_to[u] = e.col_end;
            if (u <= n_) continue;
            Slot r = member(u, e.row_end);
            size_t p = position(u, r);
            auto& cyc = w_.cycle[u];
            // The sub-blossoms touch disjoint state, so their order is free.
            for (size_t i = 0; i < p; ++i) st.emplace_back(cyc[i], cyc[i ^ 1]);
            st.emplace_back(r, v);
            std::rotate(cyc.begin(), cyc.begin() + static_cast<std::ptrdiff_t>(p), cyc.end());
        }
    }

    void augment(Slot u, Slot v) {
        for (;;) {
            Slot w = w_.top_slot[w_.matched_to[u]];
            match_towards(u, v);
            if (w == 0) return;
            Slot t = w_.top_slot[w_.reached_from[w]];
            match_towards(w, t);
            u = t;
            v = w;
        }
    }

    Slot common_ancestor(Slot u, Slot v) {
        uint64_t stamp = ++w_.stamp;
        Slot x = u, y = v;
        while (x != 0 || y != 0) {
            if (x != 0) {
                if (w_.visit_stamp[x] == stamp) return x;
                w_.visit_stamp[x] = stamp;
                x = w_.top_slot[w_.matched_to[x]];
                if (x != 0) x = w_.top_slot[w_.reached_from[x]];
            }
            std::swap(x, y);
        }
        return 0;
    }

    // --- blossoms -------------------------------------------------------

    void shrink(Slot u, Slot a, Slot v) {
        Slot b = n_ + 1;
        while (b <= slot_count() && w_.top_slot[b] != 0) ++b;
        if (b > slot_count()) {
            ++w_.slot_count;
            b = slot_count();
        }
        w_.dual[b] = 0;
        w_.side[b] = 0;
        w_.matched_to[b] = w_.matched_to[a];
        auto& cyc = w_.cycle[b];
        cyc.clear();
        cyc.push_back(a);
        for (Slot x = u, y; x != a; x = w_.top_slot[w_.reached_from[y]]) {
            cyc.push_back(x);
            y = w_.top_slot[w_.matched_to[x]];
            cyc.push_back(y);
            enqueue(y);
        }
        std::reverse(cyc.begin() + 1, cyc.end());
        for (Slot x = v, y; x != a; x = w_.top_slot[w_.reached_from[y]]) {
            cyc.push_back(x);
            y = w_.top_slot[w_.matched_to[x]];
            cyc.push_back(y);
            enqueue(y);
        }
        set_top(b, b);
        Slot sc = slot_count();
        for (Slot x = 1; x <= sc; ++x) at(b, x).weight = at(x, b).weight = 0;
        Slot* brow = &member(b, 0);
        std::fill(brow + 1, brow + n_ + 1, Slot{0});
        // rslack[x] is the slack of entry [b][x], valid while its weight is
        // non-zero; it is read from the entry after both copies, since for
        // x = b the column copy lands in row b too.
        int64_t* rslack = w_.row_slack.data();
        TableEntry* brow_t = &at(b, 0);
        for (Slot s : cyc) {
            const TableEntry* srow_t = &at(s, 0);
            for (Slot x = 1; x <= sc; ++x) {
                if (brow_t[x].weight == 0 || slack(srow_t[x]) < rslack[x]) {
                    brow_t[x] = srow_t[x];
                    at(x, b) = at(x, s);
                    rslack[x] = slack(brow_t[x]);
                }
            }
            if (s <= n_) {
                brow[s] = s;  // a vertex's member row holds only itself
            } else {
                const Slot* srow = &member(s, 0);
                for (Slot x = 1; x <= n_; ++x)
                    if (srow[x] != 0) brow[x] = s;
            }
        }
        auto& nb = w_.neighbours[b];
        nb.clear();
        for (Slot x = 1; x <= n_; ++x)
            if (at(b, x).weight > 0) nb.push_back(x);
        recompute_best(b);
    }

    void expand(Slot b) {
        for (Slot s : w_.cycle[b]) set_top(s, s);
        Slot r = member(b, at(b, w_.reached_from[b]).row_end);
        size_t p = position(b, r);
        const auto& cyc = w_.cycle[b];
        for (size_t i = 0; i < p; i += 2) {
            Slot s = cyc[i], t = cyc[i + 1];
            w_.reached_from[s] = at(t, s).row_end;
            w_.side[s] = 1;
            w_.side[t] = 0;
            clear_best(s);
            recompute_best(t);
            enqueue(t);
        }
        w_.side[r] = 1;
        w_.reached_from[r] = w_.reached_from[b];
        for (size_t i = p + 1; i < cyc.size(); ++i) {
            Slot s = cyc[i];
            w_.side[s] = -1;
            recompute_best(s);
        }
        w_.top_slot[b] = 0;
    }

    // Returns true when the tight entry completed an augmenting path.
    bool handle(Slot row_end, Slot col_end) {
        Slot u = w_.top_slot[row_end], v = w_.top_slot[col_end];
        if (w_.side[v] == -1) {
            w_.reached_from[v] = row_end;
            w_.side[v] = 1;
            Slot w = w_.top_slot[w_.matched_to[v]];
            clear_best(v);
            clear_best(w);
            w_.side[w] = 0;
            enqueue(w);
        } else if (w_.side[v] == 0) {
            Slot a = common_ancestor(u, v);
            if (a == 0) {
                augment(u, v);
                augment(v, u);
                return true;
            }
            shrink(u, a, v);
        }
        return false;
    }

    // One search phase; false when the matching can no longer gain weight.
    bool phase() {
        // The per-slot arrays keep their storage for the whole call.
        Slot* const top = w_.top_slot.data();
        int8_t* const side = w_.side.data();
        int64_t* const dual = w_.dual.data();
        Best* const best = w_.best.data();
        const AdjEntry* const adj = w_.adjacency.data();
        const size_t* const adj_begin = w_.adjacency_begin.data();
        const Slot n = n_;

        clear_queue();
        for (Slot x = 1; x <= slot_count(); ++x) {
            best[x] = Best{kNoSlack, 0};
            if (top[x] == x && w_.matched_to[x] == 0) {
                w_.reached_from[x] = 0;
                side[x] = 0;
                enqueue(x);
            } else {
                side[x] = -1;
            }
        }
        if (w_.scan_queue.empty()) return false;
        for (;;) {
            while (w_.queue_head < w_.scan_queue.size()) {
                Slot u = w_.scan_queue[w_.queue_head++];
                Slot tu = top[u];
                if (side[tu] == 1) continue;
                // A vertex pair's table entry is the input edge itself, with
                // a positive weight for every listed neighbour; only the
                // duals of vertices change during the scan.
                const int64_t du = dual[u];
                for (const AdjEntry *it = adj + adj_begin[u], *end = adj + adj_begin[u + 1]; it != end; ++it) {
                    Slot v = it->v;
                    Slot tv = top[v];
                    if (tv == tu) continue;
                    int64_t s = du + dual[v] - it->twice_weight;
                    if (s == 0) [[unlikely]] {
                        if (handle(u, v)) return true;
                        tu = top[u];  // a new blossom may have taken u in
                        continue;
                    }
                    if (tv > n) [[unlikely]]
                        s = slack(at(u, tv));
                    Best& b = best[tv];  // the offer, inline
                    if (s < b.slack) b = Best{s, u};
                }
            }
            // best[].slack holds the exact slacks here: the duals have not moved
            // since the offers.  An empty best (kNoSlack) never lowers d.
            // `low` is the least dual of an outer vertex: one that the step
            // would bring to 0 or below ends the algorithm, and the duals are
            // not read after that.
            int64_t d = kDualStepStart, low = kNoSlack;
            const Slot sc = slot_count();
            for (Slot x = 1; x <= n; ++x) {
                // Selects, not branches: the labels follow no pattern.
                const Slot t = top[x];
                const int8_t st = side[t];
                low = std::min(low, st == 0 ? dual[x] : kNoSlack);
                const int64_t bs = best[x].slack;
                const int64_t c = st == -1 ? bs : st == 0 ? bs / 2 : kNoSlack;
                d = std::min(d, t == x ? c : kNoSlack);
            }
            for (Slot x = n + 1; x <= sc; ++x) {
                if (top[x] != x) continue;
                int64_t c = side[x] == -1 ? best[x].slack : side[x] == 0 ? best[x].slack / 2 : dual[x] / 2;
                d = std::min(d, c);
            }
            if (low <= d) return false;
            // Indexed by side + 1: unlabelled, outer, inner.
            const int64_t vertex_step[3] = {0, -d, d};
            const int64_t blossom_step[3] = {0, 2 * d, -2 * d};
            for (Slot u = 1; u <= n; ++u) dual[u] += vertex_step[side[top[u]] + 1];
            for (Slot b = n + 1; b <= sc; ++b)
                if (top[b] == b) dual[b] += blossom_step[side[b] + 1];
            clear_queue();
            // The duals moved: refresh every best slack (blossom members too,
            // for when an expansion lets them out) while looking for tight ones.
            for (Slot x = 1; x <= slot_count(); ++x) {
                Slot bf = best[x].from;
                if (bf == 0) continue;
                const TableEntry& e = at(bf, x);
                int64_t s = slack(e);
                best[x].slack = s;
                if (s == 0 && top[x] == x && top[bf] != x)
                    if (handle(e.row_end, e.col_end)) return true;
            }
            for (Slot b = n + 1; b <= slot_count(); ++b)
                if (top[b] == b && side[b] == 1 && dual[b] == 0) expand(b);
        }
    }
};

int64_t clamp_cost(int64_t c) { return std::clamp(c, -kMaxMatchingCost, kMaxMatchingCost); }

}  // namespace

std::vector<uint64_t> max_weight_matching(uint64_t n, std::span<const WeightedEdge> edges) {
    if (n == 0) return {};
    if (n > kMaxVertices) throw std::bad_alloc();
    ThreadLease<MwpmWorkspace> lease;
    return Matcher(lease.get(), static_cast<Slot>(n)).run(edges);
}

std::vector<uint64_t> min_weight_perfect_matching(uint64_t n, std::span<const MwpmEdge> edges) {
    if (n == 0) return {};
    if (n > kMaxVertices) throw std::bad_alloc();
    using u128 = unsigned __int128;
    u128 pairs = u128{n} * (n - 1) / 2;
    int64_t largest = 0;
    for (const auto& e : edges) largest = std::max(largest, clamp_cost(e.cost));
    ThreadLease<MwpmWorkspace> lease;
    MwpmWorkspace& ws = lease.get();

    if (pairs > 0 && 5 * u128{edges.size()} >= 4 * pairs) {
        // Dense enough to complete: every missing pair costs more than any edge.
        const size_t nn = static_cast<size_t>(n);
        const int64_t missing = largest + 1;
        auto& cell = ws.cost;
        grow_to(cell, uint64_t{nn} * nn);
        std::fill(cell.begin(), cell.begin() + static_cast<std::ptrdiff_t>(nn * nn), missing);
        for (const auto& e : edges) {
            if (e.u >= n || e.v >= n) continue;
            int64_t c = clamp_cost(e.cost);
            cell[e.u * nn + e.v] = c;
            cell[e.v * nn + e.u] = c;
        }
        for (size_t i = 0; i < nn; ++i) cell[i * nn + i] = 0;
        int64_t top = 0;
        for (size_t i = 0; i < nn; ++i)
            for (size_t j = i + 1; j < nn; ++j) top = std::max(top, cell[i * nn + j]);
        return Matcher(ws, static_cast<Slot>(n)).run_complete(cell.data(), top);
    }

    auto& emitted = ws.emitted;
    emitted.clear();
    if (!edges.empty()) {
        const int64_t m = largest + 1;
        emitted.reserve(edges.size());
        for (const auto& e : edges) {
            if (e.u >= n || e.v >= n) continue;
            emitted.push_back(WeightedEdge{e.u + 1, e.v + 1, m - clamp_cost(e.cost)});
        }
    }
    return Matcher(ws, static_cast<Slot>(n)).run(emitted);
}

}  // namespace velmor
