// The blossom decoder: pairs the defects of a syndrome with each other or
// with the boundary at minimum total weight over the graph whose nodes are
// the checks plus one boundary node and whose edges are the data qubits.
// Candidate partners come from nearest-defect searches; up to 40 defects the
// dense matcher pairs them, above that the general MatchingSolver.  A
// correction that fails a parity check is repaired with union-find or GF(2).
//
// A record is only read while decoding: any number of threads may decode
// with one record (and one graph) at once.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/budgeted_slots.h"
#include "common/named_pool.h"
#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoder_interface.h"
#include "core/decoding_graph.h"
#include "matching/matching_edges.h"

namespace velmor {

class BlossomSearchCache;

struct BlossomEdge {
    uint64_t neighbour;  // node index; n_checks is the boundary node
    double weight;
    uint32_t qubit;
};

// The matching graph, a value of its own so that a reweighted copy can be
// decoded with.
struct BlossomGraph {
    // n_checks + 1 lists: check i, then the boundary node.  A check's entries
    // follow ascending qubit order, its boundary entry (if any) last; the
    // boundary node lists one entry per check with a boundary edge, ascending.
    std::vector<std::vector<BlossomEdge>> adjacency;
    // Per check: the qubits (< n_qubits) listed exactly once in all check
    // lists, namely in this check, ascending.
    std::vector<std::vector<uint32_t>> boundary_qubits;
    // All qubit weights equal within 1e-12 (breadth-first searches then).
    bool uniform_weights = true;
    // At least one check has a boundary edge.  Kept with the graph so that a
    // reweighted copy decodes exactly as a record built with those weights.
    bool has_boundary = false;
    // Searches of this graph's current weights, shared by every copy of the
    // graph until one of them is reweighted (which drops it from that copy).
    // Absent: every search runs live.
    std::shared_ptr<const BlossomSearchCache> search_cache;
};

class BlossomDecoder final : public Decoder {
public:
    std::vector<double> edge_weights;  // per qubit, at least n_qubits entries
    std::vector<std::pair<uint32_t, uint32_t>> edges;  // one per pair of a qubit's checks
    CheckLists check_to_qubits;
    BlossomGraph graph;
    std::optional<DecodingGraph> decoding_graph;  // repair only; absent when its build failed
    uint64_t n_qubits = 0;
    uint64_t n_checks = 0;
    uint64_t k_base = 12;
    double k_mult = kCandidateMultiplier;
    std::shared_ptr<NamedPool> intra_pool;  // shared by every copy of the record
    bool has_boundary = false;
    bool intra_par = false;

    // blossom_decode(*this, graph, syndrome).
    std::vector<uint8_t> decode(std::span<const uint8_t> syndrome) const override;
    // The same decode; copies min(out.size(), n_qubits) bytes, the rest of
    // `out` untouched.
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const override;
};

// --- environment settings (read at every construction) -------------------

inline constexpr const char* kEnvKMult = "VELMOR_BLOSSOM_K_MULT";
inline constexpr const char* kEnvIntraPar = "VELMOR_BLOSSOM_INTRA_PAR";
inline constexpr const char* kEnvIntraThreads = "VELMOR_BLOSSOM_INTRA_THREADS";
inline constexpr size_t kMaxIntraThreads = 65535;

// The value as a float literal when it parses and is > 0, else 2.0 (nullptr = unset).
double parse_k_mult(const char* value);
// "1" true, "0" false, anything else (or unset): n_checks >= 63.
bool parse_intra_par(const char* value, uint64_t n_checks);
// Worker count of the private pool: min(value, 65535); 0 when the value is
// 0, invalid or unset.
size_t parse_intra_threads(const char* value);
// Private pool of `threads` workers named "velmor-blossom-intra-{i}";
// nullptr when threads is 0 or a worker cannot be started.
std::shared_ptr<NamedPool> make_blossom_intra_pool(size_t threads);

// --- construction, reweighting, copy -------------------------------------

inline constexpr const char* kBlossomNoChecks = "attempt to divide by zero";

// Builds the record; never fails on input except with zero checks
// (kBlossomNoChecks, an internal failure).  Weights are taken unchecked and
// padded with 1.0 up to n_qubits.  A failed decoding-graph build leaves
// decoding_graph absent; an unbuildable pool leaves intra_pool absent.
Result<BlossomDecoder> build_blossom_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                             std::optional<std::vector<double>> edge_weights);

// Rewrites every edge weight from `weights` (indexed by qubit), re-chooses
// each check's boundary edge, and recomputes uniform_weights and
// has_boundary, so the graph equals that of a fresh build with these weights.
// Fails (internal failure, graph unchanged) when some qubit of the graph has
// no weight.
Status blossom_set_edge_weights(BlossomGraph& graph, std::span<const double> weights);

// The record-level reweighting behind BlossomDecoder.set_edge_weights: takes
// `weights` as the record's edge_weights and rewrites its graph (the caller
// has checked length and values).  Unchanged on failure.
Status blossom_decoder_set_edge_weights(BlossomDecoder& decoder, std::vector<double> weights);

// BlossomDecoder.set_edge_weights: checks, in order, "set_edge_weights
// expects exactly {} weights (one per qubit), got {}" (n_qubits, length) and
// "edge weight for qubit {} must be finite and >= 0, got {}" (first NaN,
// infinite or negative value; -0.0 passes), both ValueError, then applies
// them as above.  The record is unchanged on failure.
Status blossom_set_edge_weights_checked(BlossomDecoder& decoder, std::vector<double> weights);

// Deep copy; the private pool is shared, the environment not read again.
BlossomDecoder clone_blossom_decoder(const BlossomDecoder& decoder);

// --- candidate search ----------------------------------------------------

struct MatchCandidate {
    uint64_t defect;      // partner's position in the defect list
    double distance;      // edge count (uniform weights) or weight sum
    std::vector<uint32_t> path;  // qubits from the partner's node back to the source
};

struct PathSearchWorkspace {
    std::vector<double> dist;
    std::vector<uint64_t> pred;
    std::vector<int32_t> pred_qubit;
    std::vector<uint8_t> visited;
    std::vector<uint64_t> touched;
    std::vector<uint64_t> queue;  // FIFO through queue_head
    size_t queue_head = 0;
    std::vector<std::pair<double, uint64_t>> heap;
};

PathSearchWorkspace new_path_search_workspace(uint64_t n);
void grow_path_search_workspace(PathSearchWorkspace& ws, uint64_t n);
// Grows to n nodes and clears what the previous search touched.
void reset_path_search_workspace(PathSearchWorkspace& ws, uint64_t n);

struct BoundarySearch {
    std::vector<double> distance;
    std::vector<uint64_t> pred;       // UINT64_MAX = none
    std::vector<int32_t> pred_qubit;  // -1 = none
};

// Distances and shortest-path predecessors from the boundary node.
BoundarySearch blossom_boundary_search(const BlossomGraph& graph);

// At most k nearest other defects of `source`, in the order found.  The
// workspace must be reset and sized to node_count.
std::vector<MatchCandidate> blossom_nearest_defects(PathSearchWorkspace& ws,
                                                    const std::vector<std::vector<BlossomEdge>>& adjacency,
                                                    uint64_t node_count, uint64_t source,
                                                    std::span<const int32_t> defect_index_by_node, uint64_t k,
                                                    bool uniform);

// One candidate list per defect, in defect order; sequential, on the
// process-wide pool, or on the record's private pool (see blossom.cpp).
std::vector<std::vector<MatchCandidate>> blossom_collect_candidates(const BlossomDecoder& decoder,
                                                                    const BlossomGraph& graph,
                                                                    std::span<const uint64_t> defect_nodes,
                                                                    uint64_t k);

// --- search cache ----------------------------------------------------------
//
// What a search from one node settles, in what order, at what distance and
// through which predecessor depends only on the graph: the defects only
// decide where a live search stops.  The cache keeps, per source node, the
// whole settle order of the very search blossom_nearest_defects runs, so the
// first k defects of that order are exactly the k candidates a live search
// finds, with the same distances and paths.  Sources are filled on first use
// and published with an atomic pointer, so concurrent decodes read them
// without locks; sources beyond the memory budget are searched live.

inline constexpr uint32_t kNotSettled = UINT32_MAX;

// The search from one source, in settle order: entry r is the r-th node the
// search settles (the source is entry 0).  A complete search holds every
// reachable node and the rank of each node; when the budget does not allow
// that, a search holds only its first `settled` entries, which still answer
// every syndrome whose first k defects lie among them.
struct SourceSearch {
    // Per rank; dist for prefixes only (a complete search keeps it by node).
    std::unique_ptr<double[]> dist;          // as the live search reports it
    std::unique_ptr<uint32_t[]> node;        // the node settled
    std::unique_ptr<uint32_t[]> pred_rank;   // rank of the predecessor (kNotSettled for the source)
    std::unique_ptr<uint32_t[]> pred_qubit;  // qubit of the edge from the predecessor (-1 as u32)
    // Per node, complete searches only: distance, and rank in 16 bits
    // (kNotSettled16 when unreached; complete searches are kept only for
    // graphs of fewer than 65535 nodes).  Picking candidates by rank reads the dense rank
    // array, 32 nodes to a cache line, and distances only of the chosen.
    std::unique_ptr<double[]> dist_by_node;
    std::unique_ptr<uint16_t[]> rank_by_node;
    uint32_t settled = 0;
    bool complete = false;                   // the search ran to its end

    static constexpr uint16_t kNotSettled16 = UINT16_MAX;

    static constexpr size_t bytes_per_rank = sizeof(double) + 3 * sizeof(uint32_t);
    // A complete search, per node: three per-rank arrays, distance and rank.
    static constexpr size_t bytes_per_node_complete = 3 * sizeof(uint32_t) + sizeof(double) + sizeof(uint16_t);
};

// Default memory budget of one graph's per-source searches: complete searches
// of every source up to about 2300 nodes, long prefixes beyond.
inline constexpr size_t kSearchCacheBudget = size_t{128} << 20;
// Shorter prefixes are not kept (their sources are searched live).
inline constexpr size_t kMinPrefix = 16;

class BlossomSearchCache {
public:
    // `budget` in bytes.
    BlossomSearchCache(const BlossomGraph& graph, size_t budget = kSearchCacheBudget);

    // blossom_boundary_search of the graph, run once.
    const BoundarySearch& boundary(const BlossomGraph& graph) const;
    // The search from `node`, filled now when it is not yet; nullptr when it
    // does not fit in the budget (search live then).
    const SourceSearch* source(const BlossomGraph& graph, uint64_t node, PathSearchWorkspace& ws) const;
    // The search from `node` when it is already filled.
    const SourceSearch* peek(uint64_t node) const { return slots_.peek(static_cast<size_t>(node)); }

    // For each qubit below n_qubits, the checks whose lists name it (once per
    // mention), built once from the lists of the record the cache was made
    // for; verification then reads only the checks a correction touches.
    struct QubitChecks {
        std::vector<uint32_t> begin;  // n_qubits + 1 offsets
        std::vector<uint32_t> check;
    };
    const QubitChecks& qubit_checks(const CheckLists& checks, uint64_t n_qubits) const;

    // Bytes held by filled searches and the boundary search.
    size_t bytes() const { return slots_.bytes() + boundary_bytes_.load(std::memory_order_relaxed); }

private:
    BudgetedSlots<SourceSearch> slots_;
    mutable std::once_flag boundary_once_;
    mutable BoundarySearch boundary_;
    mutable std::atomic<size_t> boundary_bytes_{0};
    mutable std::once_flag qubit_checks_once_;
    mutable QubitChecks qubit_checks_;
};

// A fresh cache for the graph's current weights (nullptr when the graph is
// too large for 32-bit node numbers); `budget` in bytes.
std::shared_ptr<const BlossomSearchCache> make_blossom_search_cache(const BlossomGraph& graph,
                                                                    size_t budget = kSearchCacheBudget);

// The search from `source` as blossom_nearest_defects settles it, up to
// `limit` nodes; with by-node arrays in `out` (complete searches) the ranks
// and distances of all nodes there, else distances per rank.  Per-rank arrays
// of `out` hold `limit` entries, by-node arrays one per node.
// The workspace must be reset.
void blossom_settle(PathSearchWorkspace& ws, const BlossomGraph& graph, uint64_t source, uint32_t limit,
                    SourceSearch& out);

// For every defect: its cached search in slots[i] (filled now when missing),
// or, when the graph has no cache or the budget is spent, its live candidate
// list in live[i] (live has n entries; index_by_node maps each defect's node
// to its position, -1 elsewhere).  Fills and live searches run where
// blossom_collect_candidates runs its searches; with a private pool, so does
// the reading of kept searches.
void blossom_prepare_searches(const BlossomDecoder& decoder, const BlossomGraph& graph,
                              std::span<const uint64_t> defect_nodes, std::span<const int32_t> index_by_node,
                              uint64_t k, std::span<const SourceSearch*> slots,
                              std::vector<std::vector<MatchCandidate>>& live);

// --- decode --------------------------------------------------------------

// What one decode did (for benchmarks and tests).
struct BlossomDecodeInfo {
    enum class Outcome {
        NoDefects,    // nothing to match (or a syndrome of the wrong length)
        Verified,     // the matching correction reproduced the syndrome
        UnionFind,    // replaced by the union-find correction
        Gf2,          // replaced by the GF(2) solution
        Unrepaired,   // no repair reproduced it; the matching correction stands
    };
    uint64_t n_defects = 0;
    bool used_solver = false;  // more than 40 defects
    Outcome outcome = Outcome::NoDefects;
};

// n_qubits bytes; all zero for a syndrome that is not n_checks bytes or has
// no byte equal to 1.  Never fails (std::bad_alloc aside).
std::vector<uint8_t> blossom_decode(const BlossomDecoder& decoder, const BlossomGraph& graph,
                                    std::span<const uint8_t> syndrome, BlossomDecodeInfo* info = nullptr);

// The same bytes written into `correction`, which must hold exactly n_qubits
// zero bytes (a syndrome of the wrong length leaves them zero): for callers
// that own the result's memory already.
void blossom_decode_into_zeroed(const BlossomDecoder& decoder, const BlossomGraph& graph,
                                std::span<const uint8_t> syndrome, std::span<uint8_t> correction);

// batch x n_qubits bytes, row r decoded from bytes [r n_checks, (r+1) n_checks)
// on the process-wide pool.  Fails (internal failure) when `syndromes` holds
// fewer than batch x n_checks bytes.
Result<std::vector<uint8_t>> blossom_batch_decode(const BlossomDecoder& decoder,
                                                  std::span<const uint8_t> syndromes, uint64_t batch);

// The weighted batch behind BlossomDecoder.batch_decode_weighted: checks in
// order "syndromes flat length {} != batch_size * n_checks = {}", "weights
// flat length {} != batch_size * n_qubits = {}", "edge weight at flat index
// {} must be finite and >= 0, got {}" (all ValueError); then decodes row r
// with a per-task copy of the graph reweighted by row r of `weights`.
Result<std::vector<uint8_t>> blossom_batch_decode_weighted(const BlossomDecoder& decoder,
                                                           std::span<const uint8_t> syndromes,
                                                           std::span<const double> weights, uint64_t batch);

// The candidate count of a syndrome with n defects (step 3 of the decode).
uint64_t blossom_candidate_count(const BlossomDecoder& decoder, uint64_t n_defects);

// Distance -> matching weight: round(d * 65536) half away from zero,
// saturated to 64 bits (NaN -> 0).
int64_t blossom_integer_weight(double distance);

}  // namespace velmor
