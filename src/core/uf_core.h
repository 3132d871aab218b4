// The union-find decoding kernel: defects seed clusters, clusters grow until
// none is odd and free of the boundary, then a spanning forest of the touched
// nodes is peeled to choose the qubits to flip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/decoding_graph.h"

namespace velmor {

// Storage a decode writes before it reads each entry: grown without filling
// (a record created for a single decode pays no clearing for it).
template <class T>
struct UninitBuffer {
    std::unique_ptr<T[]> storage;
    size_t size = 0;
    void grow_to(size_t n) {
        if (size >= n) return;
        storage.reset(new T[n]);
        size = n;
    }
    T* data() { return storage.get(); }
    T& operator[](size_t i) { return storage[i]; }
};

// Everything one decode needs besides the graph.  Arrays grow to the largest
// graph served and never shrink; one decode at a time borrows a record.  A
// new record is empty with every counter 0.  Between decodes every
// edge.half_state and edge.grown entry is zero, and a decode starts by
// putting back the node entries the previous one changed (see
// restore_pending), so its clusters can still be read after it returns.
struct UfScratch {
    // Indexed by node (n = n_nodes).
    struct PerNode {
        std::vector<uint32_t> parent;
        std::vector<uint8_t> rank;
        std::vector<uint8_t> parity;            // at a root: odd number of defects
        std::vector<uint8_t> touches_boundary;  // at a root: holds the boundary node
        std::vector<uint32_t> member_next;      // none = all ones
        std::vector<uint32_t> member_head;
        std::vector<uint32_t> member_tail;
        UninitBuffer<uint32_t> local_index;      // a touched node's index into `local`
        UninitBuffer<uint32_t> forest_parent;  // also each touched node's root while peeling collects edges
        std::vector<uint32_t> root_stamp;          // by epoch
        std::vector<uint32_t> touched_stamp;       // by decode epoch
        std::vector<uint32_t> scanned_generation;  // none = all ones
    } node;
    // Weighted growth, indexed by node and grown only for weighted graphs:
    // the last round a root took part in a merge (0 between decodes), and the
    // smallest step the edges inside its cluster allow (+infinity between
    // decodes).
    struct WeightedNode {
        uint32_t merged_round;
        float inner_step;
    };
    std::vector<WeightedNode> weighted_node;
    // Indexed by edge (E).
    struct PerEdge {
        std::vector<uint8_t> half_state;  // unweighted growth: 0, 1 (half), 2 (full)
        std::vector<float> grown;         // weighted growth: length grown so far
        std::vector<uint32_t> stamp;      // by epoch
        std::vector<uint32_t> generation;
    } edge;
    // Weighted growth, per edge, valid while edge.generation is this
    // decode's: its place in the frontier's order; the roots of its ends when
    // last examined (root_a none: find them), kept while neither root merges;
    // and whether it is examined every round (live), waits for a cluster at
    // its ends to change (dormant), is done for this decode (dropped) or only
    // bounds its cluster's step (inner).
    struct FrontierEdge {
        uint32_t pos;
        uint32_t root_a;
        uint32_t root_b;
        uint8_t state;
    };
    UninitBuffer<FrontierEdge> frontier;
    // Indexed by a touched node's local index (the first T of n entries used):
    // the peeling forest, set before it is read.
    struct PerTouchedNode {
        UninitBuffer<uint8_t> peel_defect;
        UninitBuffer<uint32_t> adj_offsets;  // T + 1, into `slot`
        UninitBuffer<uint32_t> adj_cursor;
        UninitBuffer<uint8_t> visited;
        UninitBuffer<uint32_t> bfs_parent;
        UninitBuffer<uint32_t> parent_qubit;
        UninitBuffer<uint32_t> bfs_order;
        UninitBuffer<uint32_t> bfs_queue;
    } local;
    // Indexed by adjacency slot of the peeling forest (2E: each edge from
    // both ends).
    struct PerSlot {
        UninitBuffer<uint32_t> neighbour;
        UninitBuffer<uint32_t> qubit;
    } slot;
    // Lists: those up to grown_edges reserved to their bound (n or E
    // entries), the others grown as a decode needs them.
    std::vector<uint32_t> defects;  // ascending; growth drops those whose cluster holds the boundary
    std::vector<uint32_t> active_roots;
    std::vector<uint32_t> candidates;
    std::vector<uint8_t> speeds;
    std::vector<uint32_t> newly_full;
    std::vector<uint32_t> touched;
    std::vector<uint32_t> grown_edges;
    UninitBuffer<uint32_t> peel_edges;  // E + 1 entries; peeling keeps its own count
    std::vector<uint32_t> woken;   // weighted: dormant edges examined again this round
    std::vector<uint32_t> fresh;   // weighted: edges entering the frontier this round
    struct LiveGrowth {
        float length;
        float grown;
    };
    std::vector<LiveGrowth> live;     // weighted: beside each live edge in `candidates`
    std::vector<uint64_t> peel_keys;  // weighted peeling: (length bits, edge id)
    std::vector<uint64_t> bits;       // all zero between uses: sorting by index
    // Node entries a decode changed are restored at the start of the next one
    // (from `touched`, `defects` and `restore_boundary`), so a record's
    // clusters stay readable after its decode; a decode that did not finish
    // leaves `full_reset` set and the next one resets every entry.
    bool restore_pending = false;
    bool full_reset = false;
    uint32_t restore_boundary = 0;
    // Counters.
    uint32_t epoch = 0;         // advanced several times per round
    uint32_t decode_epoch = 0;  // advanced once per decode; stamps `touched` only
    uint32_t generation = 0;    // advanced once per decode; stamps the weighted frontier
};

namespace uf_core {

enum class GrowthMode { Auto, Sparse, Dense };

// Decodes `syndrome` (n_checks bytes, bit 0 counts) into `correction` (at
// least n_qubits bytes; the whole buffer is cleared first).  Unweighted graphs
// grow sparse when 4 x defects < n_nodes, dense otherwise; weighted graphs
// grow by edge lengths.  Reports nothing; callers check the lengths (a short
// syndrome reads as zeros, a short correction drops flips past its end).
void decode_into(const DecodingGraph& graph, std::span<const uint8_t> syndrome, UfScratch& scratch,
                 std::span<uint8_t> correction);

// As decode_into, with the unweighted growth mode forced (ignored for
// weighted graphs).  Both modes give identical corrections; this exists to
// check that.
void decode_into_mode(const DecodingGraph& graph, std::span<const uint8_t> syndrome,
                      UfScratch& scratch, std::span<uint8_t> correction, GrowthMode mode);

// Test hook: clears every stamp array and sets the counters, so a long-lived
// record can be driven across the wrap of its counters.
void preset_counters(UfScratch& scratch, uint32_t epoch, uint32_t decode_epoch, uint32_t generation);

}  // namespace uf_core
}  // namespace velmor
