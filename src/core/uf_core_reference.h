// The union-find kernel before tuning, with its own copy of the work record:
// the reference the identity tests compare the tuned kernel with.  Test-only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/decoding_graph.h"
#include "core/uf_core.h"

namespace velmor::uf_core_reference {

using uf_core::GrowthMode;

// Everything one decode needs besides the graph.  Arrays grow to the largest
// graph served and never shrink; one decode at a time borrows a record.  A
// new record is empty with every counter 0.  Between decodes every
// edge.half_state and edge.grown entry is zero.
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
        std::vector<uint32_t> local_index;      // a touched node's index into `local`
        std::vector<uint32_t> forest_parent;
        std::vector<uint32_t> root_stamp;          // by epoch
        std::vector<uint32_t> touched_stamp;       // by decode epoch
        std::vector<uint32_t> scanned_generation;  // none = all ones
    } node;
    // Indexed by edge (E).
    struct PerEdge {
        std::vector<uint8_t> half_state;  // unweighted growth: 0, 1 (half), 2 (full)
        std::vector<float> grown;         // weighted growth: length grown so far
        std::vector<uint32_t> stamp;      // by epoch
        std::vector<uint32_t> generation;
    } edge;
    // Indexed by a touched node's local index (the first T of n entries used):
    // the peeling forest.
    struct PerTouchedNode {
        std::vector<uint8_t> peel_defect;
        std::vector<uint32_t> adj_offsets;  // T + 1, into `slot`
        std::vector<uint32_t> adj_cursor;
        std::vector<uint8_t> visited;
        std::vector<uint32_t> bfs_parent;
        std::vector<uint32_t> parent_qubit;
        std::vector<uint32_t> bfs_order;
        std::vector<uint32_t> bfs_queue;
    } local;
    // Indexed by adjacency slot of the peeling forest (2E: each edge from
    // both ends).
    struct PerSlot {
        std::vector<uint32_t> neighbour;
        std::vector<uint32_t> qubit;
    } slot;
    // Lists, each reserved to its bound (n or E entries).
    std::vector<uint32_t> defects;
    std::vector<uint32_t> active_roots;
    std::vector<uint32_t> candidates;
    std::vector<uint8_t> speeds;
    std::vector<uint32_t> newly_full;
    std::vector<uint32_t> touched;
    std::vector<uint32_t> grown_edges;
    std::vector<uint32_t> peel_edges;
    // Counters.
    uint32_t epoch = 0;         // advanced several times per round
    uint32_t decode_epoch = 0;  // advanced once per decode; stamps `touched` only
    uint32_t generation = 0;    // advanced once per decode; stamps the weighted frontier
};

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

}  // namespace velmor::uf_core_reference
