// The union-find kernel as it stood before tuning, kept verbatim for the
// identity tests: the tuned kernel must give the same correction bytes for
// every graph, syndrome and scratch history.  Compiled into the tests only.
#include "core/uf_core_reference.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace velmor::uf_core_reference {
namespace {

// Shared sentinel meaning "none": the end of a member list, a root not scanned in the current
// generation, and a node with no forest parent edge.
constexpr uint32_t kNone = UINT32_MAX;
// An edge counts as full once it is this close to its length.
constexpr float kFullSlack = 0.000002f;

// Only ever enlarges the vector, and new entries get `init`. Existing entries keep whatever an
// earlier decode left, so every array must be reset or stamped out before it is read.
template <class T>
void grow_to(std::vector<T>& v, size_t n, T init = T{}) {
    if (v.size() < n) v.resize(n, init);
}

// Stamps mean "seen in this pass" when they equal the current epoch. On wrap, both epoch-stamped
// arrays are zeroed and counting restarts at 1, so no stamp from before the wrap can match the new
// epoch.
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
    // The wrap zeroes only touched_stamp, the one array stamped by this counter.
    if (s.decode_epoch == UINT32_MAX) {
        std::fill(s.node.touched_stamp.begin(), s.node.touched_stamp.end(), 0u);
        s.decode_epoch = 1;
    } else {
        ++s.decode_epoch;
    }
}

// The generation never takes the all-ones value, which marks an unscanned root.
void advance_generation(UfScratch& s) {
    // Stops one short of the all-ones value: at UINT32_MAX - 1 the next value is 1, not
    // UINT32_MAX. Edge generation stamps are zeroed so none of them can equal the restarted value.
    if (s.generation + 1 == UINT32_MAX) {
        std::fill(s.edge.generation.begin(), s.edge.generation.end(), 0u);
        s.generation = 1;
    } else {
        ++s.generation;
    }
}

// One object per decode call. It holds references to the graph, syndrome, scratch and correction,
// so all four must outlive it, and run() is the only entry point.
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

    // Order matters: scratch is sized first, the whole correction buffer is cleared, then defects
    // are listed. With no defects it returns at once, leaving an all-zero correction.
    void run(GrowthMode forced) {
        grow_scratch();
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
        // Restores the record's between-decodes rule (every half_state and grown entry zero) by
        // visiting only the edges logged in grown_edges when they first left zero, instead of all
        // E edges.
        for (uint32_t e : s_.grown_edges) {
            s_.edge.half_state[e] = 0;
            s_.edge.grown[e] = 0.0f;
        }
        s_.grown_edges.clear();
    }

private:
    // Nodes at or past n_checks, or past the end of a short syndrome, read as non-defects; only
    // bit 0 of each byte counts.
    uint8_t defect_bit(uint32_t v) const {
        return v < g_.n_checks && v < syndrome_.size() ? (syndrome_[v] & 1) : 0;
    }

    // Sizes every array to this graph: per-node arrays to n, per-edge arrays to E, and slot arrays
    // to 2E. Fills apply only to newly added entries.
    void grow_scratch() {
        const size_t n = n_, e = n_edges_;
        grow_to(s_.node.parent, n);
        grow_to(s_.node.rank, n);
        grow_to(s_.node.parity, n);
        grow_to(s_.node.touches_boundary, n);
        grow_to(s_.node.member_next, n, kNone);
        grow_to(s_.node.member_head, n);
        grow_to(s_.node.member_tail, n);
        grow_to(s_.node.local_index, n);
        grow_to(s_.node.forest_parent, n);
        grow_to(s_.node.root_stamp, n);
        grow_to(s_.node.touched_stamp, n);
        grow_to(s_.node.scanned_generation, n, kNone);
        grow_to(s_.edge.half_state, e);
        grow_to(s_.edge.grown, e);
        grow_to(s_.edge.stamp, e);
        grow_to(s_.edge.generation, e);
        grow_to(s_.local.peel_defect, n);
        grow_to(s_.local.adj_offsets, n + 1);
        grow_to(s_.local.adj_cursor, n);
        grow_to(s_.local.visited, n);
        grow_to(s_.local.bfs_parent, n);
        grow_to(s_.local.parent_qubit, n);
        grow_to(s_.local.bfs_order, n);
        grow_to(s_.local.bfs_queue, n);
        grow_to(s_.slot.neighbour, 2 * e);
        grow_to(s_.slot.qubit, 2 * e);
        // Every list has a bound (touched <= n with its own stamp counter,
        // each edge at most once per list), so reserving it here means no
        // allocation, and no exception, once growth has started.
        s_.defects.reserve(n);
        s_.active_roots.reserve(n);
        s_.touched.reserve(n);
        s_.candidates.reserve(e);
        s_.speeds.reserve(e);
        s_.newly_full.reserve(e);
        s_.grown_edges.reserve(e);
        s_.peel_edges.reserve(e);
    }

    // Defect nodes in ascending order; syndromes are mostly zero, so eight
    // bytes are tested at a time.
    void collect_defects() {
        s_.defects.clear();
        const uint8_t* syn = syndrome_.data();
        // Bytes past n_checks are ignored, and a syndrome shorter than n_checks is read only up to
        // its end.
        const uint32_t readable = static_cast<uint32_t>(std::min<uint64_t>(g_.n_checks, syndrome_.size()));
        uint32_t v = 0;
        for (; v + 8 <= readable; v += 8) {
            uint64_t word;
            std::memcpy(&word, syn + v, 8);
            // Keeps bit 0 of each byte. The lowest set bit's position divided by 8 gives the byte
            // offset, for example position 24 gives v + 3. `word &= word - 1` then clears that
            // bit.
            word &= 0x0101010101010101ull;
            while (word) {
                s_.defects.push_back(v + static_cast<uint32_t>(std::countr_zero(word) / 8));
                word &= word - 1;
            }
        }
        for (; v < readable; ++v)
            if (syn[v] & 1) s_.defects.push_back(v);
    }

    // Every node starts as its own singleton cluster (parent, list head and tail are itself), with
    // parity 1 exactly at defects. scanned_generation is set to none so every root is scanned
    // again.
    void reset() {
        uint32_t* __restrict parent = s_.node.parent.data();
        uint32_t* __restrict head = s_.node.member_head.data();
        uint32_t* __restrict tail = s_.node.member_tail.data();
        const uint32_t n = n_;
        for (uint32_t v = 0; v < n; ++v) parent[v] = v;
        for (uint32_t v = 0; v < n; ++v) head[v] = v;
        for (uint32_t v = 0; v < n; ++v) tail[v] = v;
        std::fill_n(s_.node.rank.data(), n_, uint8_t{0});
        std::fill_n(s_.node.parity.data(), n_, uint8_t{0});
        std::fill_n(s_.node.touches_boundary.data(), n_, uint8_t{0});
        std::fill_n(s_.node.member_next.data(), n_, kNone);
        std::fill_n(s_.node.scanned_generation.data(), n_, kNone);
        // The boundary's cluster is never active, so a cluster that reaches the boundary stops
        // growing whatever its parity.
        s_.node.touches_boundary[g_.boundary()] = 1;
        uint8_t* parity = s_.node.parity.data();
        for (uint32_t d : s_.defects) parity[d] = 1;
        s_.touched.clear();
        s_.candidates.clear();
        s_.active_roots.clear();
        s_.peel_edges.clear();
        // The three counters advance so that no stamp left by an earlier decode matches this one.
        advance_epoch(s_);
        advance_decode_epoch(s_);
        advance_generation(s_);
    }

    // Path halving: each step repoints x at its grandparent, so even a plain lookup flattens the
    // tree.
    uint32_t find(uint32_t x) {
        uint32_t* parent = s_.node.parent.data();
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }

    // A cluster grows only while it holds an odd number of defects and has not reached the
    // boundary.
    bool active(uint32_t root) const { return s_.node.parity[root] && !s_.node.touches_boundary[root]; }

    // Counts 0, 1 or 2. An edge with both ends in the same active cluster counts 2.
    uint32_t active_ends(const GraphEdge& e) {
        return static_cast<uint32_t>(active(find(e.node_a))) + static_cast<uint32_t>(active(find(e.node_b)));
    }

    // Lists each node involved in a merge once per decode. Only listed nodes take part in peeling.
    void touch(uint32_t v) {
        if (s_.node.touched_stamp[v] != s_.decode_epoch) {
            s_.node.touched_stamp[v] = s_.decode_epoch;
            s_.touched.push_back(v);
        }
    }

    // Returns whether two clusters became one.
    bool merge(uint32_t a, uint32_t b) {
        // Both ends are touched even when they already share a cluster, before that check is made.
        touch(a);
        touch(b);
        const uint32_t ra = find(a), rb = find(b);
        if (ra == rb) return false;
        uint32_t root, absorbed;
        // Union by rank. On a tie ra stays root and its rank grows by one, which keeps trees
        // shallow enough for the 8-bit rank.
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
        // Parities combine by XOR: two single-defect clusters give 1 ^ 1 = 0, so the merged
        // cluster is no longer active.
        s_.node.parity[root] = s_.node.parity[ra] ^ s_.node.parity[rb];
        s_.node.touches_boundary[root] = s_.node.touches_boundary[ra] | s_.node.touches_boundary[rb];
        // Splices the absorbed member list onto the root's tail in constant time. The absorbed
        // node's head and tail go stale, but it is no longer a root.
        s_.node.member_next[s_.node.member_tail[root]] = s_.node.member_head[absorbed];
        s_.node.member_tail[root] = s_.node.member_tail[absorbed];
        // Clearing both scan marks makes weighted growth rescan the merged cluster's member edges.
        s_.node.scanned_generation[root] = kNone;
        s_.node.scanned_generation[absorbed] = kNone;
        return true;
    }

    // Distinct active roots in defect order, deduplicated by root_stamp under a fresh epoch.
    // Returns false once no cluster is active, which ends growth.
    bool collect_active_roots() {
        advance_epoch(s_);
        s_.active_roots.clear();
        for (uint32_t d : s_.defects) {
            const uint32_t r = find(d);
            if (active(r) && s_.node.root_stamp[r] != s_.epoch) {
                s_.node.root_stamp[r] = s_.epoch;
                s_.active_roots.push_back(r);
            }
        }
        return !s_.active_roots.empty();
    }

    template <class F>
    void for_each_member_edge(uint32_t root, F&& visit) {
        for (uint32_t m = s_.node.member_head[root]; m != kNone; m = s_.node.member_next[m])
            for (uint32_t e : g_.incident_edges(m)) visit(e);
    }

    // Grows edge e by its active-end count; returns whether it grew.
    bool grow_half(uint32_t e) {
        // A full edge never changes. Otherwise the state rises by the active-end count and caps at
        // 2, for example 1 + 2 gives 2.
        uint8_t& hs = s_.edge.half_state[e];
        if (hs == 2) return false;
        const uint32_t k = active_ends(edges_[e]);
        if (k == 0) return false;
        // Logged only when the edge first leaves 0, so cleanup in run() sees it once.
        if (hs == 0) s_.grown_edges.push_back(e);
        hs = static_cast<uint8_t>(std::min<uint32_t>(hs + k, 2));
        return true;
    }

    // Each round grows at least one half edge, so growth ends by itself within
    // 2E + 1 rounds; the bound below is only a guard.
    void grow_unweighted(bool sparse) {
        const uint64_t guard = 2 * uint64_t{n_edges_} + 2;
        for (uint64_t round = 0; round < guard; ++round) {
            if (!collect_active_roots()) return;
            bool grew = false;
            // Sparse mode gathers only edges incident to members of active clusters, deduplicated
            // per round by edge stamp. Dense mode scans every edge, but an edge with no active end
            // does not grow, so both modes grow the same edges.
            if (sparse) {
                advance_epoch(s_);
                s_.candidates.clear();
                for (uint32_t r : s_.active_roots)
                    for_each_member_edge(r, [&](uint32_t e) {
                        if (s_.edge.stamp[e] != s_.epoch) {
                            s_.edge.stamp[e] = s_.epoch;
                            s_.candidates.push_back(e);
                        }
                    });
                // Every candidate grows before any merge, so all growth in a round sees cluster
                // activity as it stood at the start of that round.
                for (uint32_t e : s_.candidates) grew |= grow_half(e);
                if (!grew) return;
                for (uint32_t e : s_.candidates)
                    if (s_.edge.half_state[e] == 2) merge(edges_[e].node_a, edges_[e].node_b);
            } else {
                for (uint32_t e = 0; e < n_edges_; ++e) grew |= grow_half(e);
                if (!grew) return;
                // Edges that were already full are merged again, but merge returns false for ends
                // already in one cluster.
                for (uint32_t e = 0; e < n_edges_; ++e)
                    if (s_.edge.half_state[e] == 2) merge(edges_[e].node_a, edges_[e].node_b);
            }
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
        while (true) {
            if (!collect_active_roots()) return;
            advance_epoch(s_);
            // The frontier persists across rounds: candidates is cleared only in reset(). Roots
            // scanned in this generation and unchanged since are skipped, and the edge generation
            // stamp adds each edge to the list at most once per decode.
            for (uint32_t r : s_.active_roots) {
                if (s_.node.scanned_generation[r] == s_.generation) continue;
                for_each_member_edge(r, [&](uint32_t e) {
                    if (s_.edge.generation[e] != s_.generation) {
                        s_.edge.stamp[e] = s_.epoch;
                        s_.edge.generation[e] = s_.generation;
                        s_.candidates.push_back(e);
                    }
                });
                s_.node.scanned_generation[r] = s_.generation;
            }
            size_t n_cand = s_.candidates.size();
            s_.speeds.resize(n_cand);
            s_.newly_full.clear();
            // An empty frontier means nothing is left to grow.
            if (n_cand == 0) return;
            if (!by_events && rounds == exact_rounds) by_events = true;
            if (by_events) {
                if (event_rounds++ == guard) return;
            } else {
                ++rounds;
            }

            uint32_t* cand = s_.candidates.data();
            uint8_t* speed = s_.speeds.data();
            float min_step = std::numeric_limits<float>::infinity();
            bool any_growing = false;
            size_t kept = 0;
            for (size_t i = 0; i < n_cand; ++i) {
                const uint32_t e = cand[i];
                // A full edge was merged when it filled, and an edge inside
                // the boundary's cluster can never grow again: neither bounds
                // a step nor changes a merge, so both leave the frontier for
                // good (their generation stamp keeps them out).
                if (grown[e] >= length[e] - kFullSlack) continue;
                const uint32_t ra = find(edges_[e].node_a), rb = find(edges_[e].node_b);
                if (s_.node.touches_boundary[ra] && s_.node.touches_boundary[rb]) continue;
                const uint32_t k = static_cast<uint32_t>(active(ra)) + static_cast<uint32_t>(active(rb));
                // Compacts the frontier in place. Edges with no active end stay in it, because a
                // later merge can make their clusters odd again.
                cand[kept] = e;
                speed[kept++] = static_cast<uint8_t>(k);
                if (k == 0) continue;
                if (by_events) {
                    // In event mode only single-speed edges bound the step, by their whole
                    // remaining length. Speed-2 edges are merged outright below.
                    if (k == 1) {
                        min_step = std::min(min_step, length[e] - grown[e]);
                        any_growing = true;
                    }
                } else {
                    // Exact step: remaining length over speed, clamped at zero. For example,
                    // length 3, grown 1 and speed 2 gives 1.
                    min_step = std::min(min_step, std::max(0.0f, (length[e] - grown[e]) / static_cast<float>(k)));
                }
            }
            n_cand = kept;
            s_.candidates.resize(kept);
            s_.speeds.resize(kept);
            // No edge bounded the step, so no frontier edge has an active end.
            if (!by_events && min_step == std::numeric_limits<float>::infinity()) return;

            bool changed = false;
            if (!by_events || any_growing) {
                for (size_t i = 0; i < n_cand; ++i) {
                    if (speed[i] != 1) continue;
                    const uint32_t e = cand[i];
                    if (grown[e] == 0.0f) s_.grown_edges.push_back(e);
                    const float before = grown[e];
                    // Snaps the edge closest to full so it fills exactly. For example, with 0.7
                    // remaining and a step of 0.7 it is set to its length, not left a rounding
                    // error short.
                    if (by_events && length[e] - grown[e] <= min_step)
                        grown[e] = length[e];
                    else
                        grown[e] += min_step;
                    changed |= grown[e] != before;
                    // The slack absorbs float rounding. For example, length 1.0 with 0.999999
                    // grown counts as full and is snapped to 1.0.
                    if (grown[e] >= length[e] - kFullSlack) {
                        grown[e] = length[e];
                        s_.newly_full.push_back(e);
                    }
                }
            }
            for (uint32_t e : s_.newly_full) changed |= merge(edges_[e].node_a, edges_[e].node_b);
            for (size_t i = 0; i < n_cand; ++i)
                if (speed[i] == 2) changed |= merge(edges_[cand[i]].node_a, edges_[cand[i]].node_b);
            // Filling an edge counts as progress even when its ends already share a cluster.
            changed |= !s_.newly_full.empty();
            if (!changed) {
                if (by_events) return;  // nothing can grow any more
                by_events = true;
            }
        }
    }

    // A second union-find, over forest_parent, used only to build the minimum spanning forest in
    // peel().
    uint32_t forest_find(uint32_t x) {
        uint32_t* fp = s_.node.forest_parent.data();
        while (fp[x] != x) {
            fp[x] = fp[fp[x]];
            x = fp[x];
        }
        return x;
    }

    // Builds a spanning forest over the edges inside the final clusters, restricted to touched
    // nodes, then peels it from the leaves toward the roots to choose the flipped qubits.
    void peel() {
        auto& touched = s_.touched;
        if (touched.empty()) return;
        // Sorting makes local indices, and so the forest and the correction, independent of the
        // order in which merges touched nodes.
        std::sort(touched.begin(), touched.end());
        advance_epoch(s_);
        auto& peel = s_.peel_edges;
        peel.clear();
        for (uint32_t u : touched)
            for (uint32_t e : g_.incident_edges(u)) {
                // The stamp keeps an edge seen from both of its ends, or from a self-loop, to a
                // single check.
                if (s_.edge.stamp[e] == s_.epoch) continue;
                s_.edge.stamp[e] = s_.epoch;
                // Only edges with both ends in one cluster can carry the correction.
                if (find(edges_[e].node_a) == find(edges_[e].node_b)) peel.push_back(e);
            }

        const uint32_t T = static_cast<uint32_t>(touched.size());
        // Maps touched nodes to local indices 0..T-1. Each starts with its own syndrome bit and is
        // its own BFS root (bfs_parent equal to itself).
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
            // Kruskal: edges are taken by length, ties broken by index, and an edge is kept only
            // if it joins two forest trees. The result is a minimum-length forest.
            std::sort(peel.begin(), peel.end(), [length](uint32_t a, uint32_t b) {
                return length[a] < length[b] || (length[a] == length[b] && a < b);
            });
            // Only touched nodes are reset, which is safe because every kept edge has touched
            // ends.
            for (uint32_t u : touched) s_.node.forest_parent[u] = u;
            size_t kept = 0;
            for (uint32_t e : peel) {
                const uint32_t ra = forest_find(edges_[e].node_a), rb = forest_find(edges_[e].node_b);
                if (ra == rb) continue;
                s_.node.forest_parent[ra] = rb;
                peel[kept++] = e;
            }
            peel.resize(kept);
        } else {
            // Unweighted peeling keeps every internal edge in index order, and the BFS below picks
            // the tree edges.
            std::sort(peel.begin(), peel.end());
        }

        uint32_t* off = s_.local.adj_offsets.data();
        // Compressed adjacency: degrees are counted at off[i + 1], then prefix-summed. For
        // example, degrees 2 and 1 give offsets 0, 2, 3, and the cursor then fills each node's
        // slots.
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
        // Breadth-first search over the forest adjacency, recording the visit order, each node's
        // parent and the qubit of its parent edge. Where cycles remain, the first edge found wins.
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
        // Each remaining component is rooted at its smallest unvisited local index.
        for (uint32_t i = 0; i < T; ++i)
            if (!s_.local.visited[i]) tree(i);

        // Reverse BFS order handles children before parents. A node with odd parity flips its
        // parent edge's qubit and passes the parity up. For example, defects at a and b on a path
        // root - a - b: b flips edge b-a, which clears a, so one qubit flips.
        for (uint32_t idx = n_order; idx-- > 0;) {
            const uint32_t x = s_.local.bfs_order[idx];
            const uint32_t p = s_.local.bfs_parent[x];
            if (p == x || !s_.local.peel_defect[x]) continue;
            const uint32_t q = s_.local.parent_qubit[x];
            // XOR lets two flips of one qubit cancel. Qubits past n_qubits or past the
            // correction's end are dropped.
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
};

}  // namespace

void decode_into(const DecodingGraph& graph, std::span<const uint8_t> syndrome, UfScratch& scratch,
                 std::span<uint8_t> correction) {
    // Growth mode is chosen from the defect count inside run().
    Decode(graph, syndrome, scratch, correction).run(GrowthMode::Auto);
}

void decode_into_mode(const DecodingGraph& graph, std::span<const uint8_t> syndrome,
                      UfScratch& scratch, std::span<uint8_t> correction, GrowthMode mode) {
    Decode(graph, syndrome, scratch, correction).run(mode);
}

// Only entries in the record's current arrays are zeroed. Setting a counter near its maximum lets
// tests reach a wrap within a few decodes.
void preset_counters(UfScratch& scratch, uint32_t epoch, uint32_t decode_epoch, uint32_t generation) {
    std::fill(scratch.edge.stamp.begin(), scratch.edge.stamp.end(), 0u);
    std::fill(scratch.node.root_stamp.begin(), scratch.node.root_stamp.end(), 0u);
    std::fill(scratch.node.touched_stamp.begin(), scratch.node.touched_stamp.end(), 0u);
    std::fill(scratch.edge.generation.begin(), scratch.edge.generation.end(), 0u);
    scratch.epoch = epoch;
    scratch.decode_epoch = decode_epoch;
    scratch.generation = generation;
}

}  // namespace velmor::uf_core_reference
