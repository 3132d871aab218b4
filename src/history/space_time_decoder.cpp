#include "history/space_time_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "common/checked.h"
#include "common/fmt.h"
#include "common/thread_lease.h"
#include "core/decoder.h"
#include "core/syndrome_check.h"
#include "core/utils.h"
#include "matching/matching_edges.h"
#include "matching/mwpm.h"

namespace velmor {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::string fmt_u64(uint64_t v) { return std::to_string(v); }

bool probability_ok(double p) { return p >= 0.0 && p < 1.0; }  // NaN fails both

template <class T>
void grow(std::vector<T>& v, uint64_t n, const T& fill) {
    if (n > v.max_size()) throw std::bad_alloc();
    if (v.size() < n) v.resize(static_cast<size_t>(n), fill);
}

}  // namespace

int64_t space_time_matching_cost(double x) { return saturate_to_i64(std::round(x * 65536.0)); }

// ---- record ---------------------------------------------------------------------

struct LatticeTrees {
    std::optional<ShortestPathTree> space;
    ShortestPathTree time;
};

// The boundary trees depend only on the graph, so they are computed on the
// first decode that needs them and then shared by every later decode.
struct BoundaryTreeCache {
    std::mutex mu;
    std::vector<std::unique_ptr<LatticeTrees>> per_lattice;
};

SpaceTimeDecoder::SpaceTimeDecoder() : trees(std::make_unique<BoundaryTreeCache>()) {}

SpaceTimeDecoder::SpaceTimeDecoder(SpaceTimeDecoder&& o) noexcept
    : lattices(std::move(o.lattices)),
      history(std::move(o.history)),
      fallback(std::move(o.fallback)),
      n_qubits(o.n_qubits),
      n_checks(o.n_checks),
      n_rounds(o.n_rounds),
      k_base(o.k_base),
      fallback_count(o.fallback_count.load()),
      last_decode_used_fallback(o.last_decode_used_fallback.load()),
      trees(std::move(o.trees)) {}

SpaceTimeDecoder& SpaceTimeDecoder::operator=(SpaceTimeDecoder&& o) noexcept {
    lattices = std::move(o.lattices);
    history = std::move(o.history);
    fallback = std::move(o.fallback);
    n_qubits = o.n_qubits;
    n_checks = o.n_checks;
    n_rounds = o.n_rounds;
    k_base = o.k_base;
    fallback_count.store(o.fallback_count.load());
    last_decode_used_fallback.store(o.last_decode_used_fallback.load());
    trees = std::move(o.trees);
    return *this;
}

SpaceTimeDecoder::~SpaceTimeDecoder() = default;

namespace {

const LatticeTrees& lattice_trees(const SpaceTimeDecoder& d, size_t lattice) {
    BoundaryTreeCache& cache = *d.trees;
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.per_lattice.size() < d.lattices.size()) cache.per_lattice.resize(d.lattices.size());
    auto& slot = cache.per_lattice[lattice];
    if (!slot) {
        const SpaceTimeGraph& g = d.lattices[lattice].graph;
        auto t = std::make_unique<LatticeTrees>();
        if (g.has_space_boundary) t->space = space_time_shortest_paths(g, g.space_boundary);
        t->time = space_time_shortest_paths(g, g.time_boundary);
        slot = std::move(t);
    }
    return *slot;
}

}  // namespace

Result<SpaceTimeDecoder> build_space_time_decoder(CheckLists checks, std::span<const uint8_t> check_types,
                                                  std::optional<uint64_t> n_qubits, uint64_t n_rounds,
                                                  std::span<const double> p_data, std::span<const double> p_meas) {
    const uint64_t n_checks = checks.size();
    if (checks.empty()) return fail("check_to_qubits must be non-empty");
    if (check_types.size() != n_checks)
        return fail("check_types length " + fmt_u64(check_types.size()) + " must match check_to_qubits length " +
                    fmt_u64(n_checks));
    if (n_rounds == 0) return fail("n_rounds must be > 0");
    if (p_meas.size() != n_checks)
        return fail("p_meas length " + fmt_u64(p_meas.size()) + " must match check_to_qubits length " +
                    fmt_u64(n_checks));
    uint64_t nq = 0;
    if (n_qubits) {
        nq = *n_qubits;
    } else {
        for (const auto& c : checks)
            for (uint32_t q : c) nq = std::max<uint64_t>(nq, uint64_t{q} + 1);
    }
    if (p_data.size() != nq)
        return fail("p_data length " + fmt_u64(p_data.size()) + " must match n_qubits " + fmt_u64(nq));

    // Validate every lattice first; the graphs are built once the fallback
    // decoder has accepted the lists, which bounds every qubit's check count.
    std::vector<CheckLattice> lattices;
    std::vector<std::vector<double>> lattice_p_meas;
    for (uint8_t t : {uint8_t{0}, uint8_t{1}}) {
        CheckLattice lat;
        std::vector<double> pm;
        for (uint64_t i = 0; i < n_checks; ++i) {
            if (check_types[i] != t) continue;
            lat.checks.push_back(checks[i]);
            lat.global_index.push_back(i);
            pm.push_back(p_meas[i]);
        }
        if (lat.checks.empty()) continue;
        for (uint64_t q = 0; q < nq; ++q)
            if (!probability_ok(p_data[q]))
                return fail("p_data[" + fmt_u64(q) + "] = " + format_float(p_data[q]) + " must be in [0.0, 1.0)");
        for (uint64_t c = 0; c < pm.size(); ++c)
            if (!probability_ok(pm[c]))
                return fail("p_meas[" + fmt_u64(c) + "] = " + format_float(pm[c]) + " must be in [0.0, 1.0)");
        lattices.push_back(std::move(lat));
        lattice_p_meas.push_back(std::move(pm));
    }
    if (lattices.empty()) return fail("no non-empty check lattice could be built");

    auto fb = new_uf_decoder(std::move(checks), nq);
    if (!fb) return Failure{fb.error()};

    for (size_t l = 0; l < lattices.size(); ++l)
        lattices[l].graph = build_space_time_graph(lattices[l].checks, lattice_p_meas[l], p_data, nq, n_rounds);

    SpaceTimeDecoder d;
    d.lattices = std::move(lattices);
    d.fallback = std::move(fb).value();
    d.n_qubits = nq;
    d.n_checks = n_checks;
    d.n_rounds = n_rounds;
    d.k_base = 4;
    d.history = RoundHistory(n_checks, n_rounds);
    return d;
}

Status space_time_push_round(SpaceTimeDecoder& d, std::span<const uint8_t> round) {
    if (round.size() != d.n_checks)
        return fail("round_syndrome length " + fmt_u64(round.size()) + " must match n_checks " + fmt_u64(d.n_checks));
    d.history.push(round);
    return {};
}

void space_time_clear_history(SpaceTimeDecoder& d) { d.history.clear(); }

// ---- decode ---------------------------------------------------------------------------

namespace {

struct Candidate {
    uint64_t partner;
    double distance;
    uint64_t path_begin;  // into the path pool
    uint64_t path_len;
};

// Everything one decode needs, kept per thread and grown to the largest graph
// seen.  Per-node search state is valid only where its stamp equals the
// current search's, which stands in for clearing the arrays per search.
struct Workspace {
    // One record per node, so that touching a node is one cache line.
    struct NodeState {
        double dist;
        uint64_t pred;
        PathEdge pred_edge;
        uint32_t stamp;
        uint8_t visited;
    };
    std::vector<NodeState> node;
    std::vector<uint64_t> defect_of;  // all kNoNode between lattice passes
    uint32_t epoch = 0;
    std::vector<SearchHeapItem> heap;

    std::vector<uint8_t> diffs;  // b rows of n_checks bytes
    std::vector<uint8_t> prev;
    std::vector<uint64_t> defects;
    std::vector<double> bd;
    std::vector<uint8_t> use_time;
    std::vector<uint64_t> cand_begin;  // n + 1
    std::vector<Candidate> cands;
    std::vector<PathEdge> paths;
    std::vector<MwpmEdge> edges;
    std::vector<uint8_t> lattice_correction;
    std::vector<MeasurementError> meas_errors;
    std::vector<uint8_t> flags;
    std::vector<uint8_t> expected;    // the newest round as one lattice must reproduce it
    std::vector<uint8_t> in_lattice;  // per check

    void prepare_nodes(uint64_t n) {
        grow(node, n, NodeState{kInf, kNoNode, PathEdge{}, 0, 0});
        grow(defect_of, n, kNoNode);
    }
    uint32_t next_epoch() {
        if (epoch == UINT32_MAX) {
            for (auto& s : node) s.stamp = 0;
            epoch = 0;
        }
        return ++epoch;
    }
};

// The search from defect i: collects up to k_eff other defects in order of
// distance, with the predecessor edges from each back to i.
void defect_search(const SpaceTimeGraph& g, Workspace& w, uint64_t source, uint64_t k_eff) {
    using NodeState = Workspace::NodeState;
    const uint32_t ep = w.next_epoch();
    NodeState* st = w.node.data();
    auto touch = [&](uint64_t v) -> NodeState& {
        NodeState& s = st[v];
        if (s.stamp != ep) s = NodeState{kInf, kNoNode, PathEdge{}, ep, 0};
        return s;
    };
    const uint64_t n_nodes = g.node_count();
    w.heap.clear();
    touch(source).dist = 0.0;
    w.heap.push_back({0.0, source});
    uint64_t found = 0;
    while (!w.heap.empty()) {
        std::pop_heap(w.heap.begin(), w.heap.end(), SearchHeapAfter{});
        const SearchHeapItem top = w.heap.back();
        w.heap.pop_back();
        const uint64_t u = top.node;
        if (st[u].visited) continue;  // u was touched when pushed
        st[u].visited = 1;
        const double d = top.d;
        if (u != source && w.defect_of[u] != kNoNode) {
            const uint64_t begin = w.paths.size();
            uint64_t node = u;
            for (uint64_t steps = 0; node != source && steps < n_nodes; ++steps) {
                if (st[node].pred == kNoNode) break;
                if (st[node].pred_edge.kind != SpaceTimeEdgeKind::None) w.paths.push_back(st[node].pred_edge);
                node = st[node].pred;
            }
            w.cands.push_back({w.defect_of[u], d, begin, w.paths.size() - begin});
            if (++found == k_eff) break;
        }
        g.for_each_edge(u, [&](const SpaceTimeEdge& e) {
            const uint64_t v = e.neighbour;
            NodeState& s = touch(v);
            if (s.visited) return;
            const double nd = d + space_time_search_weight(e.weight);
            if (s.dist - 1e-12 > nd) {
                s.dist = nd;
                s.pred = u;
                s.pred_edge = PathEdge{e.kind, e.position, e.round};
                w.heap.push_back({nd, v});
                std::push_heap(w.heap.begin(), w.heap.end(), SearchHeapAfter{});
            }
        });
    }
}

const Candidate* find_candidate(const Workspace& w, uint64_t from, uint64_t partner) {
    for (uint64_t c = w.cand_begin[from]; c < w.cand_begin[from + 1]; ++c)
        if (w.cands[c].partner == partner) return &w.cands[c];
    return nullptr;
}

// Matches one lattice's defects and applies the result to `correction` and
// the final-round flags.
void decode_lattice(const SpaceTimeDecoder& dec, size_t li, Workspace& w, uint64_t b,
                    std::vector<uint8_t>& correction) {
    const CheckLattice& lat = dec.lattices[li];
    const SpaceTimeGraph& g = lat.graph;
    const uint64_t m = g.m;
    const uint64_t n_checks = dec.n_checks;

    w.defects.clear();
    for (uint64_t r = 0; r < b; ++r) {
        const uint8_t* row = w.diffs.data() + r * n_checks;
        for (uint64_t c = 0; c < m; ++c)
            if (row[lat.global_index[c]]) w.defects.push_back(c + r * m);
    }
    const uint64_t n = w.defects.size();
    if (n == 0) return;

    const LatticeTrees& trees = lattice_trees(dec, li);
    const ShortestPathTree* space = trees.space ? &*trees.space : nullptr;
    w.bd.assign(n, kInf);
    w.use_time.assign(n, 0);
    bool any_boundary = false;
    for (uint64_t i = 0; i < n; ++i) {
        const double s = space ? space->nodes[w.defects[i]].distance : kInf;
        const double t = trees.time.nodes[w.defects[i]].distance;
        w.use_time[i] = t < s;
        w.bd[i] = t < s ? t : s;
        if (std::isfinite(w.bd[i])) any_boundary = true;
    }

    const uint64_t k = n <= kDenseMatchingLimit
                           ? dec.k_base
                           : saturate_to_u64(std::ceil(kCandidateMultiplier * std::sqrt(static_cast<double>(n))));
    const uint64_t k_eff = k == 0 ? 1 : std::min<uint64_t>(k, std::max<uint64_t>(n - 1, 1));

    w.cands.clear();
    w.paths.clear();
    w.cand_begin.assign(n + 1, 0);
    // A lone defect has no partner to find, and its search would only sweep
    // the whole graph to learn that.
    if (n > 1) {
        w.prepare_nodes(g.node_count());
        for (uint64_t i = 0; i < n; ++i) w.defect_of[w.defects[i]] = i;
        try {
            for (uint64_t i = 0; i < n; ++i) {
                w.cand_begin[i] = w.cands.size();
                defect_search(g, w, w.defects[i], k_eff);
            }
        } catch (...) {
            for (uint64_t node : w.defects) w.defect_of[node] = kNoNode;
            throw;
        }
        for (uint64_t node : w.defects) w.defect_of[node] = kNoNode;
    }
    w.cand_begin[n] = w.cands.size();

    const bool boundary_vertex = any_boundary && n % 2 == 1;
    const uint64_t nv = n + (boundary_vertex ? 1 : 0);
    w.edges.clear();
    for (uint64_t i = 0; i < n; ++i) {
        for (uint64_t c = w.cand_begin[i]; c < w.cand_begin[i + 1]; ++c) {
            const Candidate& cd = w.cands[c];
            const uint64_t j = cd.partner;
            double x = cd.distance;
            if (std::isfinite(w.bd[i]) && std::isfinite(w.bd[j])) x = std::min(x, w.bd[i] + w.bd[j]);
            w.edges.push_back({std::min(i, j), std::max(i, j), space_time_matching_cost(x)});
        }
        if (boundary_vertex && std::isfinite(w.bd[i])) w.edges.push_back({i, n, space_time_matching_cost(w.bd[i])});
    }
    sort_and_dedupe_edges(w.edges);
    const std::vector<uint64_t> mate = min_weight_perfect_matching(nv, w.edges);

    w.lattice_correction.assign(dec.n_qubits, 0);
    w.meas_errors.clear();
    std::span<uint8_t> lc(w.lattice_correction);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t p = i < mate.size() ? mate[i] : kUnmatched;
        if (p == kUnmatched || p < i) continue;
        if (p < n) {
            const Candidate* cd = find_candidate(w, i, p);
            if (!cd) cd = find_candidate(w, p, i);
            const double S = cd ? cd->distance - 1e-9 : kInf;
            if (any_boundary && std::isfinite(w.bd[i]) && std::isfinite(w.bd[p]) && S > w.bd[i] + w.bd[p]) {
                space_time_trace_path(w.defects[i], space, trees.time, w.use_time[i], lc, w.meas_errors);
                space_time_trace_path(w.defects[p], space, trees.time, w.use_time[p], lc, w.meas_errors);
            } else if (cd) {
                for (uint64_t e = 0; e < cd->path_len; ++e) space_time_apply_edge(w.paths[cd->path_begin + e], lc, w.meas_errors);
            }
        } else if (p == n) {
            space_time_trace_path(w.defects[i], space, trees.time, w.use_time[i], lc, w.meas_errors);
        }
    }
    for (uint64_t q = 0; q < dec.n_qubits; ++q) correction[q] ^= w.lattice_correction[q];
    for (const MeasurementError& e : w.meas_errors) {
        if (e.round != b - 1 || e.check >= m) continue;
        const uint64_t gi = lat.global_index[e.check];
        if (gi < n_checks) w.flags[gi] ^= 1;
    }
}

}  // namespace

std::vector<uint8_t> space_time_decode(const SpaceTimeDecoder& dec, SpaceTimeDecodeInfo* info) {
    dec.last_decode_used_fallback.store(false);
    std::vector<uint8_t> correction = zeroed_bytes(dec.n_qubits);
    const uint64_t n_checks = dec.n_checks;
    if (info) info->newest_round_flags.assign(n_checks, 0);
    const uint64_t b = dec.history.size();
    if (b == 0) return correction;

    ThreadLease<Workspace> lease;
    Workspace& w = *lease;
    auto total = checked_mul<uint64_t>(b, n_checks);
    if (!total) throw std::bad_alloc();
    grow(w.diffs, *total, uint8_t{0});
    w.prev.assign(n_checks, 0);
    for (uint64_t r = 0; r < b; ++r)
        detector_difference_step(dec.history.round(r), w.prev.data(), w.diffs.data() + r * n_checks, n_checks);

    w.flags.assign(n_checks, 0);
    for (size_t li = 0; li < dec.lattices.size(); ++li) decode_lattice(dec, li, w, b, correction);
    if (info) info->newest_round_flags = w.flags;

    // The result must reproduce the newest round once the measurement errors
    // placed in that round are taken into account; a check of no lattice is
    // never matched and must read 0.
    const std::span<const uint8_t> newest = dec.history.round(b - 1);
    bool faithful = newest.size() == n_checks;
    w.in_lattice.assign(n_checks, 0);
    for (const CheckLattice& lat : dec.lattices) {
        if (!faithful) break;
        w.expected.resize(lat.checks.size());
        for (uint64_t c = 0; c < lat.checks.size(); ++c) {
            const uint64_t gi = lat.global_index[c];
            w.expected[c] = newest[gi] ^ w.flags[gi];
            w.in_lattice[gi] = 1;
        }
        faithful = reproduces_syndrome(lat.checks, correction, w.expected, SyndromeByte::whole,
                                       ShortSyndrome::never_reproduced);
    }
    for (uint64_t i = 0; faithful && i < n_checks; ++i)
        if (!w.in_lattice[i] && newest[i] != 0) faithful = false;
    if (faithful) return correction;
    dec.last_decode_used_fallback.store(true);
    dec.fallback_count.fetch_add(1);
    return uf_decode(dec.fallback, newest);
}

}  // namespace velmor
