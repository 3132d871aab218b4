#include "core/uf_core.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/stop.h"

namespace velmor::uf_core {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
// An edge counts as full once it is this close to its length.
constexpr float kFullSlack = 0.000002f;

template <class T>
void grow_to(std::vector<T>& v, size_t n, T init = T{}) {
    if (v.size() < n) v.resize(n, init);
}

// New node entries start as they are between decodes: each node its own.
void grow_to_own_index(std::vector<uint32_t>& v, size_t n) {
    const size_t old = v.size();
    if (old >= n) return;
    v.resize(n);
    for (size_t i = old; i < n; ++i) v[i] = static_cast<uint32_t>(i);
}

// Dropped: done for this decode.  Inner: joins two ends of one active
// cluster; it can never grow again and only bounds its cluster's step.
enum FrontierState : uint8_t { kLive = 0, kDormant = 1, kDropped = 2, kInner = 3 };
constexpr float kInfinity = std::numeric_limits<float>::infinity();

void advance_epoch(UfScratch& s) {
    if (s.epoch == UINT32_MAX) {
        std::fill(s.edge.stamp.begin(), s.edge.stamp.end(), 0u);
        std::fill(s.node.root_stamp.begin(), s.node.root_stamp.end(), 0u);
        s.epoch = 1;
    } else {
        ++s.epoch;
    }
}

// `touched` is stamped by a counter of its own that only moves between
// decodes: if it shared the epoch, a wrap in the middle of a decode would clear
// the stamps of nodes already listed and list them twice.
void advance_decode_epoch(UfScratch& s) {
    if (s.decode_epoch == UINT32_MAX) {
        std::fill(s.node.touched_stamp.begin(), s.node.touched_stamp.end(), 0u);
        s.decode_epoch = 1;
    } else {
        ++s.decode_epoch;
    }
}

// The generation never takes the all-ones value, which marks an unscanned root.
void advance_generation(UfScratch& s) {
    if (s.generation + 1 == UINT32_MAX) {
        std::fill(s.edge.generation.begin(), s.edge.generation.end(), 0u);
        s.generation = 1;
    } else {
        ++s.generation;
    }
}

class Decode {
public:
    Decode(const DecodingGraph& g, std::span<const uint8_t> syndrome, UfScratch& s,
           std::span<uint8_t> correction)
        : g_(g),
          s_(s),
          syndrome_(syndrome),
          correction_(correction),
          n_(static_cast<uint32_t>(g.n_nodes)),
          n_edges_(static_cast<uint32_t>(g.edges.size())),
          edges_(g.edges.data()) {}

    void run(GrowthMode forced) {
        grow_scratch();
        restore_nodes();
        std::fill(correction_.begin(), correction_.end(), uint8_t{0});
        collect_defects();
        const uint64_t n_defects = s_.defects.size();
        if (n_defects == 0) return;

        GrowthMode mode = forced;
        if (mode == GrowthMode::Auto) mode = 4 * n_defects < g_.n_nodes ? GrowthMode::Sparse : GrowthMode::Dense;
        reset();
        if (g_.edge_lengths)
            grow_weighted(g_.edge_lengths->data());
        else if (mode == GrowthMode::Sparse)
            grow_unweighted(/*sparse=*/true);
        else
            grow_unweighted(/*sparse=*/false);
        peel();
        clear_grown_edges();
        s_.restore_boundary = g_.boundary();
        s_.restore_pending = true;
        s_.full_reset = false;
    }

private:
    uint8_t defect_bit(uint32_t v) const {
        return v < g_.n_checks && v < syndrome_.size() ? (syndrome_[v] & 1) : 0;
    }

    void grow_scratch() {
        const size_t n = n_, e = n_edges_;
        grow_to_own_index(s_.node.parent, n);
        grow_to(s_.node.rank, n);
        grow_to(s_.node.parity, n);
        grow_to(s_.node.touches_boundary, n);
        grow_to(s_.node.member_next, n, kNone);
        grow_to_own_index(s_.node.member_head, n);
        grow_to_own_index(s_.node.member_tail, n);
        s_.node.local_index.grow_to(n);
        s_.node.forest_parent.grow_to(n);
        grow_to(s_.node.root_stamp, n);
        grow_to(s_.node.touched_stamp, n);
        grow_to(s_.node.scanned_generation, n, kNone);
        grow_to(s_.edge.half_state, e);
        grow_to(s_.edge.grown, e);
        grow_to(s_.edge.stamp, e);
        grow_to(s_.edge.generation, e);
        s_.local.peel_defect.grow_to(n);
        s_.local.adj_offsets.grow_to(n + 1);
        s_.local.adj_cursor.grow_to(n);
        s_.local.visited.grow_to(n);
        s_.local.bfs_parent.grow_to(n);
        s_.local.parent_qubit.grow_to(n);
        s_.local.bfs_order.grow_to(n);
        s_.local.bfs_queue.grow_to(n);
        s_.slot.neighbour.grow_to(2 * e);
        s_.slot.qubit.grow_to(2 * e);
        // Every list has a bound (touched <= n with its own stamp counter,
        // each edge at most once per list), so reserving it here means no
        // allocation once growth has started, apart from the lists only some
        // decodes use, which grow as they need.
        s_.defects.reserve(n);
        s_.active_roots.reserve(n);
        s_.touched.reserve(n);
        s_.candidates.reserve(e);
        s_.speeds.reserve(e);
        s_.newly_full.reserve(e);
        s_.grown_edges.reserve(e);
        s_.peel_edges.grow_to(e + 1);  // peeling writes one entry past those it keeps
        if (g_.edge_lengths) {
            grow_to(s_.weighted_node, n, UfScratch::WeightedNode{0, kInfinity});
            s_.frontier.grow_to(e);
        }
    }

    void clear_grown_edges() {
        for (uint32_t e : s_.grown_edges) {
            s_.edge.half_state[e] = 0;
            s_.edge.grown[e] = 0.0f;
        }
        s_.grown_edges.clear();
    }

    void reset_node(uint32_t v) {
        auto& nd = s_.node;
        nd.parent[v] = v;
        nd.rank[v] = 0;
        nd.parity[v] = 0;
        nd.touches_boundary[v] = 0;
        nd.member_next[v] = kNone;
        nd.member_head[v] = v;
        nd.member_tail[v] = v;
        nd.scanned_generation[v] = kNone;
        if (v < s_.weighted_node.size()) s_.weighted_node[v] = {0, kInfinity};
    }

    // Brings every node entry back to its state between decodes: only the
    // nodes the last decode changed (all of them touched, defects or its
    // boundary), or all of them after a decode that did not finish.
    void restore_nodes() {
        auto& nd = s_.node;
        if (s_.full_reset) {
            for (size_t v = 0; v < nd.parent.size(); ++v) nd.parent[v] = static_cast<uint32_t>(v);
            for (size_t v = 0; v < nd.member_head.size(); ++v) nd.member_head[v] = static_cast<uint32_t>(v);
            for (size_t v = 0; v < nd.member_tail.size(); ++v) nd.member_tail[v] = static_cast<uint32_t>(v);
            std::fill(nd.rank.begin(), nd.rank.end(), uint8_t{0});
            std::fill(nd.parity.begin(), nd.parity.end(), uint8_t{0});
            std::fill(nd.touches_boundary.begin(), nd.touches_boundary.end(), uint8_t{0});
            std::fill(nd.member_next.begin(), nd.member_next.end(), kNone);
            std::fill(nd.scanned_generation.begin(), nd.scanned_generation.end(), kNone);
            std::fill(s_.weighted_node.begin(), s_.weighted_node.end(), UfScratch::WeightedNode{0, kInfinity});
            std::fill(s_.bits.begin(), s_.bits.end(), uint64_t{0});
            clear_grown_edges();
        } else if (s_.restore_pending) {
            for (uint32_t v : s_.touched) reset_node(v);
            for (uint32_t v : s_.defects) reset_node(v);
            reset_node(s_.restore_boundary);
        }
        s_.full_reset = false;
        s_.restore_pending = false;
    }

    // Defect nodes in ascending order; syndromes are mostly zero, so eight
    // bytes are tested at a time.
    void collect_defects() {
        s_.defects.clear();
        const uint8_t* syn = syndrome_.data();
        const uint32_t readable = static_cast<uint32_t>(std::min<uint64_t>(g_.n_checks, syndrome_.size()));
        uint32_t v = 0;
        for (; v + 8 <= readable; v += 8) {
            uint64_t word;
            std::memcpy(&word, syn + v, 8);
            word &= 0x0101010101010101ull;
            while (word) {
                s_.defects.push_back(v + static_cast<uint32_t>(std::countr_zero(word) / 8));
                word &= word - 1;
            }
        }
        for (; v < readable; ++v)
            if (syn[v] & 1) s_.defects.push_back(v);
    }

    // Node entries are already as between decodes (restore_nodes).
    void reset() {
        s_.full_reset = true;
        s_.node.touches_boundary[g_.boundary()] = 1;
        uint8_t* parity = s_.node.parity.data();
        for (uint32_t d : s_.defects) parity[d] = 1;
        s_.touched.clear();
        s_.candidates.clear();
        s_.live.clear();
        s_.speeds.clear();
        s_.active_roots.clear();
        advance_epoch(s_);
        advance_decode_epoch(s_);
        advance_generation(s_);
    }

    // Path halving; the node just below the root keeps its parent unwritten.
    uint32_t find(uint32_t x) {
        uint32_t* parent = s_.node.parent.data();
        while (true) {
            const uint32_t p = parent[x];
            if (p == x) return x;
            const uint32_t gp = parent[p];
            if (gp == p) return p;
            parent[x] = gp;
            x = gp;
        }
    }

    bool active(uint32_t root) const { return s_.node.parity[root] && !s_.node.touches_boundary[root]; }

    uint32_t active_ends(const GraphEdge& e) {
        return static_cast<uint32_t>(active(find(e.node_a))) + static_cast<uint32_t>(active(find(e.node_b)));
    }

    void touch(uint32_t v) {
        if (s_.node.touched_stamp[v] != s_.decode_epoch) {
            s_.node.touched_stamp[v] = s_.decode_epoch;
            s_.touched.push_back(v);
        }
    }

    // Returns whether two clusters became one.
    bool merge(uint32_t a, uint32_t b) {
        touch(a);
        touch(b);
        const uint32_t ra = find(a), rb = find(b);
        if (ra == rb) return false;
        uint32_t root, absorbed;
        if (s_.node.rank[ra] < s_.node.rank[rb]) {
            root = rb;
            absorbed = ra;
        } else if (s_.node.rank[rb] < s_.node.rank[ra]) {
            root = ra;
            absorbed = rb;
        } else {
            root = ra;
            absorbed = rb;
            ++s_.node.rank[ra];
        }
        s_.node.parent[absorbed] = root;
        s_.node.parity[root] = s_.node.parity[ra] ^ s_.node.parity[rb];
        s_.node.touches_boundary[root] = s_.node.touches_boundary[ra] | s_.node.touches_boundary[rb];
        // Walks drop members with nothing left to grow, so a list may be empty.
        const uint32_t head = s_.node.member_head[absorbed];
        if (head != kNone) {
            if (s_.node.member_head[root] == kNone)
                s_.node.member_head[root] = head;
            else
                s_.node.member_next[s_.node.member_tail[root]] = head;
            s_.node.member_tail[root] = s_.node.member_tail[absorbed];
        }
        s_.node.scanned_generation[root] = kNone;
        s_.node.scanned_generation[absorbed] = kNone;
        if (weighted_) {
            auto* w = s_.weighted_node.data();
            w[root].inner_step = std::min(w[ra].inner_step, w[rb].inner_step);
            w[root].merged_round = round_;
            w[absorbed].merged_round = round_;
        }
        return true;
    }

    bool collect_active_roots() {
        advance_epoch(s_);
        s_.active_roots.clear();
        // A cluster holding the boundary never becomes active again: its
        // defects leave the list (the others keep their order).  They were
        // merged, so the next decode still restores them as touched nodes.
        uint32_t* seeds = s_.defects.data();
        size_t kept = 0;
        for (size_t i = 0, n = s_.defects.size(); i < n; ++i) {
            const uint32_t d = seeds[i];
            const uint32_t r = find(d);
            if (s_.node.touches_boundary[r]) continue;
            seeds[kept++] = d;
            if (s_.node.parity[r] && s_.node.root_stamp[r] != s_.epoch) {
                s_.node.root_stamp[r] = s_.epoch;
                s_.active_roots.push_back(r);
            }
        }
        s_.defects.resize(kept);
        return !s_.active_roots.empty();
    }

    // Visits the incident edges of root's members in member order.  `visit`
    // returns whether the edge can still change; a member none of whose
    // edges can leaves the list for the rest of the decode, which keeps the
    // order of every edge that can.
    template <class F>
    void walk_members(uint32_t root, F&& visit) {
        uint32_t* next = s_.node.member_next.data();
        uint32_t prev = kNone;
        for (uint32_t m = s_.node.member_head[root]; m != kNone;) {
            const uint32_t after = next[m];
            bool open = false;
            for (uint32_t e : g_.incident_edges(m)) open |= visit(e);
            if (open) {
                prev = m;
            } else {
                if (prev == kNone)
                    s_.node.member_head[root] = after;
                else
                    next[prev] = after;
                if (s_.node.member_tail[root] == m) s_.node.member_tail[root] = prev;
            }
            m = after;
        }
    }

    // Grows edge e by its active-end count; returns whether it grew.
    bool grow_half(uint32_t e) {
        uint8_t& hs = s_.edge.half_state[e];
        if (hs == 2) return false;
        const uint32_t k = active_ends(edges_[e]);
        if (k == 0) return false;
        if (hs == 0) s_.grown_edges.push_back(e);
        hs = static_cast<uint8_t>(std::min<uint32_t>(hs + k, 2));
        if (hs == 2) s_.newly_full.push_back(e);
        return true;
    }

    // Each round grows at least one half edge, so growth ends by itself within
    // 2E + 1 rounds; the bound below is only a guard.  An edge full before
    // the round was merged in the round it filled, and merging it again
    // changes nothing: each merge pass takes only the edges that filled in
    // its round, in the order of the pass.
    void grow_unweighted(bool sparse) {
        const uint64_t guard = 2 * uint64_t{n_edges_} + 2;
        for (uint64_t round = 0; round < guard; ++round) {
            stop_point();  // reset() has set full_reset: the next decode starts clean
            if (!collect_active_roots()) return;
            bool grew = false;
            s_.newly_full.clear();
            if (sparse) {
                advance_epoch(s_);
                s_.candidates.clear();
                const uint8_t* half = s_.edge.half_state.data();
                uint32_t* stamp = s_.edge.stamp.data();
                const uint32_t epoch = s_.epoch;
                for (uint32_t r : s_.active_roots)
                    walk_members(r, [&](uint32_t e) {
                        if (half[e] == 2) return false;
                        if (stamp[e] != epoch) {
                            stamp[e] = epoch;
                            s_.candidates.push_back(e);
                        }
                        return true;
                    });
                for (uint32_t e : s_.candidates) grew |= grow_half(e);
            } else {
                for (uint32_t e = 0; e < n_edges_; ++e) grew |= grow_half(e);
            }
            if (!grew) return;
            for (uint32_t e : s_.newly_full) merge(edges_[e].node_a, edges_[e].node_b);
        }
    }

    // Weighted growth.  The first n_nodes + E + 2 rounds step by the smallest
    // (length - grown) / active-ends over the frontier, which fixes the
    // corrections wherever those rounds already leave no odd cluster.  An edge
    // inside one active cluster never grows yet keeps bounding that step, so a
    // cluster can stall short of the boundary; once those rounds are spent, or
    // as soon as a round changes nothing (every later one would repeat it),
    // each round steps straight to the next edge to fill.  Such a round fills
    // an edge or joins two clusters, or growth ends, so the guard below is
    // never reached.
    void grow_weighted(const float* length) {
        const uint64_t exact_rounds = uint64_t{n_} + n_edges_ + 2;
        const uint64_t guard = uint64_t{n_} + n_edges_ + 2;
        uint64_t rounds = 0, event_rounds = 0;
        bool by_events = false;
        float* grown = s_.edge.grown.data();
        uint32_t* edge_gen = s_.edge.generation.data();
        UfScratch::FrontierEdge* fe = s_.frontier.data();
        UfScratch::WeightedNode* wn = s_.weighted_node.data();
        const uint32_t gen = s_.generation;
        uint32_t next_pos = 0;
        // The frontier in the order edges entered it, as the live list plus
        // dormant edges.  An edge whose ends are both in inactive clusters
        // neither bounds a step, grows nor merges, and stays so until a
        // cluster at one of its ends changes; such a cluster is active again
        // only through a merge, which has it scanned in the next round, and
        // that scan wakes the edge back into its place.  A live edge's length,
        // growth and speed sit beside it in the list (its `grown` entry is
        // written back only when it goes dormant: nothing else reads it), and
        // after a round that joined no clusters its speed still holds.
        auto& live = s_.candidates;
        auto& growth = s_.live;
        auto& speeds = s_.speeds;
        constexpr uint8_t kUnknown = 0xFF;  // speed of an edge just added to the live list
        bool joined_last_round = true;
        // A stalled round follows one that filled no edge, joined nothing and
        // had only growing edges: the clusters, the frontier and every speed
        // are as they were, so the round's step was already found while the
        // previous round grew its edges.
        bool stalled = false;
        bool stalled_for_events = false;
        float stalled_step = 0.0f;
        bool stalled_growing = false;
        // Collects the round's active roots and brings the edges of newly
        // scanned clusters into the live list, in frontier order.
        auto extend_frontier = [&]() -> bool {
            if (!collect_active_roots()) return false;
            advance_epoch(s_);
            s_.woken.clear();
            s_.fresh.clear();
            for (uint32_t r : s_.active_roots) {
                if (s_.node.scanned_generation[r] == gen) continue;
                walk_members(r, [&](uint32_t e) {
                    if (edge_gen[e] != gen) {
                        edge_gen[e] = gen;
                        fe[e].state = kLive;
                        fe[e].pos = next_pos++;
                        fe[e].root_a = kNone;
                        s_.fresh.push_back(e);
                        return true;
                    }
                    if (fe[e].state >= kDropped) return false;
                    if (fe[e].state == kDormant) {
                        fe[e].state = kLive;
                        fe[e].root_a = kNone;
                        s_.woken.push_back(e);
                    }
                    return true;
                });
                s_.node.scanned_generation[r] = gen;
            }
            if (!s_.woken.empty()) {
                // Few edges wake in a round: merge them in from the back.
                auto& woken = s_.woken;
                std::sort(woken.begin(), woken.end(), [fe](uint32_t a, uint32_t b) { return fe[a].pos < fe[b].pos; });
                const size_t n_old = live.size(), n_all = n_old + woken.size();
                live.resize(n_all);
                growth.resize(n_all);
                speeds.resize(n_all);
                size_t from = n_old, to = n_all;
                for (size_t w = woken.size(); w-- > 0;) {
                    const uint32_t e = woken[w];
                    while (from > 0 && fe[live[from - 1]].pos > fe[e].pos) {
                        --from;
                        --to;
                        live[to] = live[from];
                        growth[to] = growth[from];
                        speeds[to] = speeds[from];
                    }
                    --to;
                    live[to] = e;
                    growth[to] = {length[e], grown[e]};
                    speeds[to] = kUnknown;
                }
            }
            for (uint32_t e : s_.fresh) {
                live.push_back(e);
                growth.push_back({length[e], grown[e]});
                speeds.push_back(kUnknown);
            }
            return true;
        };
        while (true) {
            stop_point();
            if (!stalled && !extend_frontier()) return;
            // With nothing live every edge of the frontier has no active end:
            // this round would find no step and change nothing.
            size_t n_cand = live.size();
            if (n_cand == 0) return;
            s_.newly_full.clear();
            if (!by_events && rounds == exact_rounds) by_events = true;
            if (by_events) {
                if (event_rounds++ == guard) return;
            } else {
                ++rounds;
            }

            uint32_t* cand = live.data();
            UfScratch::LiveGrowth* lg = growth.data();
            uint8_t* speed = speeds.data();
            float min_step = std::numeric_limits<float>::infinity();
            bool any_growing = false;
            size_t kept = 0;
            if (stalled && stalled_for_events == by_events) {
                min_step = stalled_step;
                any_growing = stalled_growing;
                kept = n_cand;
            } else {
                for (size_t i = 0; i < n_cand; ++i) {
                    const uint32_t e = cand[i];
                    const float L = lg[i].length, G = lg[i].grown;
                    // A full edge was merged when it filled, and an edge inside
                    // the boundary's cluster can never grow again: neither bounds
                    // a step nor changes a merge, so both leave the frontier for
                    // good (their generation stamp keeps them out).
                    if (G >= L - kFullSlack) {
                        fe[e].state = kDropped;
                        continue;
                    }
                    uint32_t k = speed[i];
                    if (joined_last_round || k == kUnknown) {
                        // Cached roots hold until a merge: merges stamp their
                        // roots with the round, and a live edge is examined every
                        // round.
                        uint32_t ra = fe[e].root_a, rb = fe[e].root_b;
                        if (ra == kNone || wn[ra].merged_round == round_ - 1 || wn[rb].merged_round == round_ - 1) {
                            ra = find(edges_[e].node_a);
                            rb = find(edges_[e].node_b);
                            fe[e].root_a = ra;
                            fe[e].root_b = rb;
                        }
                        if (s_.node.touches_boundary[ra] && s_.node.touches_boundary[rb]) {
                            fe[e].state = kDropped;
                            continue;
                        }
                        k = static_cast<uint32_t>(active(ra)) + static_cast<uint32_t>(active(rb));
                        if (k == 0) {
                            fe[e].state = kDormant;
                            grown[e] = G;
                            continue;
                        }
                        if (ra == rb) {
                            // Inside one active cluster (k = 2): from now on the
                            // edge only repeats a merge that touches its ends,
                            // and while its cluster is active it bounds the step
                            // by the same amount, which its root keeps from here on.
                            fe[e].state = kInner;
                            touch(edges_[e].node_a);
                            touch(edges_[e].node_b);
                            wn[ra].inner_step = std::min(wn[ra].inner_step, std::max(0.0f, (L - G) / 2.0f));
                            continue;
                        }
                    }
                    cand[kept] = e;
                    lg[kept] = {L, G};
                    speed[kept++] = static_cast<uint8_t>(k);
                    if (by_events) {
                        if (k == 1) {
                            min_step = std::min(min_step, L - G);
                            any_growing = true;
                        }
                    } else {
                        min_step = std::min(min_step, std::max(0.0f, (L - G) / static_cast<float>(k)));
                    }
                }
            }
            n_cand = kept;
            live.resize(kept);
            growth.resize(kept);
            speeds.resize(kept);
            if (!by_events)
                for (uint32_t r : s_.active_roots) min_step = std::min(min_step, wn[r].inner_step);
            if (!by_events && min_step == std::numeric_limits<float>::infinity()) return;

            bool changed = false;
            // The next round's step over these edges, should it stall.
            float next_step = std::numeric_limits<float>::infinity();
            bool next_growing = false;
            size_t n_growing = 0;
            if (!by_events) {
                // The common case, kept apart; the step bound is the minimum
                // of values that are never NaN or -0, so two running minima
                // give the same result as one.
                float step_even = next_step, step_odd = next_step;
                for (size_t i = 0; i < n_cand; ++i) {
                    if (speed[i] != 1) continue;
                    ++n_growing;
                    const float L = lg[i].length, before = lg[i].grown;
                    if (before == 0.0f) s_.grown_edges.push_back(cand[i]);
                    float G = before + min_step;
                    changed |= G != before;
                    if (G >= L - kFullSlack) {
                        G = L;
                        s_.newly_full.push_back(cand[i]);
                    } else {
                        float& acc = (i & 1) ? step_odd : step_even;
                        acc = std::min(acc, std::max(0.0f, (L - G) / 1.0f));
                    }
                    lg[i].grown = G;
                }
                next_step = std::min(step_even, step_odd);
            } else if (any_growing) {
                for (size_t i = 0; i < n_cand; ++i) {
                    if (speed[i] != 1) continue;
                    ++n_growing;
                    const float L = lg[i].length, before = lg[i].grown;
                    if (before == 0.0f) s_.grown_edges.push_back(cand[i]);
                    float G;
                    if (by_events && L - before <= min_step)
                        G = L;
                    else
                        G = before + min_step;
                    changed |= G != before;
                    if (G >= L - kFullSlack) {
                        G = L;
                        s_.newly_full.push_back(cand[i]);
                    } else if (by_events) {
                        next_step = std::min(next_step, L - G);
                        next_growing = true;
                    } else {
                        next_step = std::min(next_step, std::max(0.0f, (L - G) / 1.0f));
                    }
                    lg[i].grown = G;
                }
            }
            bool joined = false;
            for (uint32_t e : s_.newly_full) joined |= merge(edges_[e].node_a, edges_[e].node_b);
            for (size_t i = 0; i < n_cand; ++i)
                if (speed[i] == 2) joined |= merge(edges_[cand[i]].node_a, edges_[cand[i]].node_b);
            changed |= joined || !s_.newly_full.empty();
            joined_last_round = joined;
            stalled = changed && !joined && s_.newly_full.empty() && n_growing == n_cand;
            stalled_for_events = by_events;
            stalled_step = next_step;
            stalled_growing = next_growing;
            ++round_;
            if (!changed) {
                if (by_events) return;  // nothing can grow any more
                by_events = true;
            }
        }
    }

    uint32_t forest_find(uint32_t x) {
        uint32_t* fp = s_.node.forest_parent.data();
        while (fp[x] != x) {
            fp[x] = fp[fp[x]];
            x = fp[x];
        }
        return x;
    }

    // Sorts distinct indices below `bound` ascending: through a bitmap when
    // there are enough of them for its scan to pay.
    void sort_indices(std::span<uint32_t> v, uint32_t bound) {
        if (v.size() < 64 || v.size() * 16 < bound / 64) {
            std::sort(v.begin(), v.end());
            return;
        }
        grow_to(s_.bits, (size_t{bound} + 63) / 64);
        uint64_t* bits = s_.bits.data();
        for (uint32_t x : v) bits[x >> 6] |= uint64_t{1} << (x & 63);
        uint32_t* out = v.data();
        for (uint32_t w = 0, words = (bound + 63) / 64; w < words; ++w) {
            uint64_t word = bits[w];
            if (!word) continue;
            bits[w] = 0;
            do {
                *out++ = w * 64 + static_cast<uint32_t>(std::countr_zero(word));
                word &= word - 1;
            } while (word);
        }
    }

    // Sorts edges by (length, id).  Lengths that are not negative or NaN
    // order as their bit patterns (with -0 read as 0), so the pairs sort as
    // plain 64-bit keys; any other length takes the comparison sort.
    void sort_by_length(std::span<uint32_t> peel, const float* length) {
        auto& keys = s_.peel_keys;
        keys.clear();
        for (uint32_t e : peel) {
            const float len = length[e];
            if (!(len >= 0.0f)) {
                std::sort(peel.begin(), peel.end(), [length](uint32_t a, uint32_t b) {
                    return length[a] < length[b] || (length[a] == length[b] && a < b);
                });
                return;
            }
            const uint32_t bits = len == 0.0f ? 0u : std::bit_cast<uint32_t>(len);
            keys.push_back(uint64_t{bits} << 32 | e);
        }
        std::sort(keys.begin(), keys.end());
        for (size_t i = 0; i < keys.size(); ++i) peel[i] = static_cast<uint32_t>(keys[i]);
    }

    void peel() {
        auto& touched = s_.touched;
        if (touched.empty()) return;
        sort_indices(std::span(touched), n_);
        advance_epoch(s_);
        // Untouched nodes were never merged: each is a cluster of its own, so
        // an edge lies inside a cluster only if it is a self-loop or joins two
        // touched nodes with one root.
        uint32_t* root = s_.node.forest_parent.data();
        const uint32_t* touched_stamp = s_.node.touched_stamp.data();
        const uint32_t decode_epoch = s_.decode_epoch;
        for (uint32_t u : touched) root[u] = find(u);
        // Each edge is listed where it is first met, walking the touched nodes
        // in ascending order: at its smaller end (a self-loop appears twice,
        // side by side, in its node's list).  The boundary node, the largest,
        // has no edge to a larger node and no self-loop, so its long list is
        // never walked.
        // The tests are combined without branches (they rarely predict
        // well); `root` of an untouched node is stale but then not used.
        const uint32_t boundary = g_.boundary();
        uint32_t* out = s_.peel_edges.data();
        size_t n_peel = 0;
        for (uint32_t u : touched) {
            if (u == boundary) continue;
            const uint32_t root_u = root[u];
            uint32_t previous = kNone;
            for (uint32_t e : g_.incident_edges(u)) {
                const uint32_t a = edges_[e].node_a, b = edges_[e].node_b;
                const uint32_t other = a ^ b ^ u;
                const bool keep = other == u ? e != previous
                                             : (other > u) & (touched_stamp[other] == decode_epoch) &
                                                   (root[other] == root_u);
                out[n_peel] = e;
                n_peel += keep;
                previous = e;
            }
        }
        std::span<uint32_t> peel(out, n_peel);

        const uint32_t T = static_cast<uint32_t>(touched.size());
        for (uint32_t i = 0; i < T; ++i) {
            const uint32_t u = touched[i];
            s_.node.local_index[u] = i;
            s_.local.peel_defect[i] = defect_bit(u);
            s_.local.visited[i] = 0;
            s_.local.bfs_parent[i] = i;
            s_.local.parent_qubit[i] = kNone;
        }

        if (g_.edge_lengths) {
            const float* length = g_.edge_lengths->data();
            sort_by_length(peel, length);
            for (uint32_t u : touched) s_.node.forest_parent[u] = u;
            size_t kept = 0;
            for (uint32_t e : peel) {
                const uint32_t ra = forest_find(edges_[e].node_a), rb = forest_find(edges_[e].node_b);
                if (ra == rb) continue;
                s_.node.forest_parent[ra] = rb;
                peel[kept++] = e;
            }
            peel = peel.first(kept);
        } else {
            sort_indices(peel, n_edges_);
        }

        uint32_t* off = s_.local.adj_offsets.data();
        std::fill_n(off, T + 1, 0u);
        for (uint32_t e : peel) {
            ++off[s_.node.local_index[edges_[e].node_a] + 1];
            ++off[s_.node.local_index[edges_[e].node_b] + 1];
        }
        for (uint32_t i = 0; i < T; ++i) off[i + 1] += off[i];
        std::copy_n(off, T, s_.local.adj_cursor.data());
        for (uint32_t e : peel) {
            const uint32_t la = s_.node.local_index[edges_[e].node_a], lb = s_.node.local_index[edges_[e].node_b];
            const uint32_t q = edges_[e].qubit;
            uint32_t slot = s_.local.adj_cursor[la]++;
            s_.slot.neighbour[slot] = lb;
            s_.slot.qubit[slot] = q;
            slot = s_.local.adj_cursor[lb]++;
            s_.slot.neighbour[slot] = la;
            s_.slot.qubit[slot] = q;
        }

        uint32_t n_order = 0;
        auto tree = [&](uint32_t start) {
            uint32_t* queue = s_.local.bfs_queue.data();
            uint32_t head = 0, tail = 0;
            s_.local.visited[start] = 1;
            s_.local.bfs_parent[start] = start;
            queue[tail++] = start;
            while (head < tail) {
                const uint32_t x = queue[head++];
                s_.local.bfs_order[n_order++] = x;
                for (uint32_t slot = off[x]; slot < off[x + 1]; ++slot) {
                    const uint32_t y = s_.slot.neighbour[slot];
                    if (s_.local.visited[y]) continue;
                    s_.local.visited[y] = 1;
                    s_.local.bfs_parent[y] = x;
                    s_.local.parent_qubit[y] = s_.slot.qubit[slot];
                    queue[tail++] = y;
                }
            }
        };
        // Odd parity leaves through the boundary, so its tree is rooted there.
        if (touched.back() == g_.boundary()) tree(T - 1);
        for (uint32_t i = 0; i < T; ++i)
            if (!s_.local.visited[i]) tree(i);

        for (uint32_t idx = n_order; idx-- > 0;) {
            const uint32_t x = s_.local.bfs_order[idx];
            const uint32_t p = s_.local.bfs_parent[x];
            if (p == x || !s_.local.peel_defect[x]) continue;
            const uint32_t q = s_.local.parent_qubit[x];
            if (q < g_.n_qubits && q < correction_.size()) correction_[q] ^= 1;
            s_.local.peel_defect[p] ^= 1;
            s_.local.peel_defect[x] = 0;
        }
    }

    const DecodingGraph& g_;
    UfScratch& s_;
    std::span<const uint8_t> syndrome_;
    std::span<uint8_t> correction_;
    const uint32_t n_;
    const uint32_t n_edges_;
    const GraphEdge* edges_;
    const bool weighted_ = g_.edge_lengths.has_value();
    uint32_t round_ = 1;  // weighted growth's round, as stamped by merges
};

}  // namespace

void decode_into(const DecodingGraph& graph, std::span<const uint8_t> syndrome, UfScratch& scratch,
                 std::span<uint8_t> correction) {
    Decode(graph, syndrome, scratch, correction).run(GrowthMode::Auto);
}

void decode_into_mode(const DecodingGraph& graph, std::span<const uint8_t> syndrome,
                      UfScratch& scratch, std::span<uint8_t> correction, GrowthMode mode) {
    Decode(graph, syndrome, scratch, correction).run(mode);
}

void preset_counters(UfScratch& scratch, uint32_t epoch, uint32_t decode_epoch, uint32_t generation) {
    std::fill(scratch.edge.stamp.begin(), scratch.edge.stamp.end(), 0u);
    std::fill(scratch.node.root_stamp.begin(), scratch.node.root_stamp.end(), 0u);
    std::fill(scratch.node.touched_stamp.begin(), scratch.node.touched_stamp.end(), 0u);
    std::fill(scratch.edge.generation.begin(), scratch.edge.generation.end(), 0u);
    scratch.epoch = epoch;
    scratch.decode_epoch = decode_epoch;
    scratch.generation = generation;
}

}  // namespace velmor::uf_core
