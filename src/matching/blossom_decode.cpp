// Blossom decode: defects, candidates, matching, correction, verification
// and repair; the batch drivers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "common/checked.h"
#include "common/fmt.h"
#include "common/parallel.h"
#include "common/stop.h"
#include "common/thread_lease.h"
#include "core/decoder.h"
#include "core/gf2.h"
#include "core/syndrome_check.h"
#include "matching/blossom.h"
#include "matching/matching_solver.h"
#include "matching/mwpm.h"

namespace velmor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A correction must reproduce every whole syndrome byte; a short syndrome
// never is.
bool reproduces(const CheckLists& checks, std::span<const uint8_t> correction, std::span<const uint8_t> syndrome) {
    return reproduces_syndrome(checks, correction, syndrome, SyndromeByte::whole, ShortSyndrome::never_reproduced);
}

// The solver's chosen edges as a mate array, in `mate`; `handed` holds the
// list the solver is given.  Both are the caller's, reused between decodes.
void solve_large(uint64_t vertex_count, const std::vector<MwpmEdge>& edges, bool boundary_vertex, uint64_t n,
                 std::vector<SolverEdge>& handed, std::vector<uint64_t>& mate) {
    handed.clear();
    for (const auto& e : edges) {
        // Capped before doubling, so the doubled weight fits.
        int64_t w = std::clamp(e.cost, -kMaxMatchingCost, kMaxMatchingCost);
        handed.push_back(SolverEdge{e.u, e.v, 2 * w});
    }
    const uint64_t boundary[1] = {n};
    auto solver = new_matching_solver();
    auto chosen = solver->solve(vertex_count, handed, std::span<const uint64_t>(boundary, boundary_vertex ? 1 : 0));
    mate.assign(static_cast<size_t>(vertex_count), kUnmatched);
    for (uint64_t e : chosen) {
        if (e >= edges.size()) continue;
        mate[edges[e].u] = edges[e].v;
        mate[edges[e].v] = edges[e].u;
    }
}

}  // namespace

// saturate_to_i64(std::round(distance * 65536)) without the library calls:
// below 2^52 the truncating conversion and the remainder x - t are exact;
// from 2^52 on every double is an integer already (NaN and the infinities
// go to the saturation as well).
int64_t blossom_integer_weight(double distance) {
    const double x = distance * 65536.0;
    if (x > -4503599627370496.0 && x < 4503599627370496.0) {
        const int64_t t = static_cast<int64_t>(x);
        const double rest = x - static_cast<double>(t);
        return t + (rest >= 0.5 ? 1 : 0) - (rest <= -0.5 ? 1 : 0);
    }
    return saturate_to_i64(x);
}

namespace {

// std::fmin: the smaller, a NaN side giving way.  Only the sign of a zero
// result may differ, which its integer weight does not show.
inline double min_ignoring_nan(double a, double b) {
    if (a != a) return b;
    return b < a ? b : a;
}

}  // namespace

uint64_t blossom_candidate_count(const BlossomDecoder& d, uint64_t n) {
    uint64_t k = d.k_base;
    if (n > kDenseMatchingLimit) {
        uint64_t scaled = saturate_to_u64(std::ceil(std::sqrt(static_cast<double>(n)) * d.k_mult));
        k = std::max(k, scaled);
    }
    k = std::min(k, n - 1);
    return k == 0 ? 1 : k;
}

namespace {

// One thread's arrays for its decodes, grown to the largest syndrome seen and
// reused, so that a warm decode allocates only its result and the matcher's
// own arrays.
struct DecodeScratch {
    std::vector<uint64_t> defects;
    std::vector<double> boundary_distance;
    std::vector<const SourceSearch*> slots;
    std::vector<std::vector<MatchCandidate>> live;
    // Candidate lists, flattened: defect i's are [begin[i], begin[i + 1]).
    std::vector<size_t> begin;
    std::vector<uint64_t> cand_defect;
    std::vector<uint32_t> cand_rank;  // in the source's settle order (cached lists only)
    // Where each candidate's distance is kept (in the search or the live
    // list): read only when the edges are built, so that the loads of all
    // sources overlap instead of stalling the selection one by one.
    std::vector<const double*> cand_dist;
    std::vector<uint16_t> gathered;   // per defect: its rank in one search
    std::vector<uint64_t> rank_bits;  // ranks of the defects in one search; zero between sources
    std::vector<uint32_t> defect_at_rank;  // valid where rank_bits is set
    std::vector<MwpmEdge> edges;
    std::vector<SolverEdge> handed;  // the edges as the solver takes them
    std::vector<uint64_t> mate;
    std::vector<int32_t> index_by_node;  // -1 between decodes
    std::vector<uint64_t> nonzero;       // checks whose syndrome byte is not 0
    std::vector<uint32_t> flipped;       // every flip's qubit, in flip order
    std::vector<uint8_t> parity;         // per check; zero between decodes
};
struct DecodeScratchTag {};
using DecodeScratchLease = ThreadLease<DecodeScratch, DecodeScratchTag>;

// Marks the defects' nodes in index_by_node and unmarks them on every exit.
class DefectMarks {
public:
    DefectMarks(std::vector<int32_t>& index_by_node, std::span<const uint64_t> defects, uint64_t nodes)
        : index_(index_by_node), defects_(defects) {
        if (index_.size() < nodes) index_.resize(static_cast<size_t>(nodes), -1);
        for (size_t i = 0; i < defects_.size(); ++i) index_[defects_[i]] = static_cast<int32_t>(i);
    }
    ~DefectMarks() {
        for (uint64_t x : defects_) index_[x] = -1;
    }
    DefectMarks(const DefectMarks&) = delete;
    DefectMarks& operator=(const DefectMarks&) = delete;

private:
    std::vector<int32_t>& index_;
    std::span<const uint64_t> defects_;
};

// Whether the k candidates of a source are picked by rank (n lookups and a
// bitmap of the ranks read up to the k-th) rather than by walking its settle
// order (about k settled / n steps).
bool ranks_defects(const SourceSearch& src, size_t n, uint64_t k) {
    return src.rank_by_node && static_cast<double>(n) * static_cast<double>(n) <= 4.0 * static_cast<double>(k) * src.settled;
}

// Asks for the rank entries of every defect in the search from the next
// source: across sources the ranks are scattered over megabytes, and a miss
// per defect would otherwise be paid one after another.
void prefetch_ranks(const DecodeScratch& s, const SourceSearch* src, uint64_t k) {
    if (src == nullptr || !ranks_defects(*src, s.defects.size(), k)) return;
    const uint16_t* rank = src->rank_by_node.get();
    for (uint64_t x : s.defects) __builtin_prefetch(rank + x);
}

// The first k defects of the cached settle order from defect i, in that
// order: exactly what the live search from i emits before it stops.  False
// when the search kept is a prefix too short to tell (search live then).
bool cached_candidates(DecodeScratch& s, const SourceSearch& src, size_t i, uint64_t k) {
    const size_t n = s.defects.size();
    const size_t mark = s.cand_defect.size();
    auto emit = [&](uint64_t j, uint32_t r, const double* dist) {
        __builtin_prefetch(dist);
        s.cand_defect.push_back(j);
        s.cand_rank.push_back(r);
        s.cand_dist.push_back(dist);
    };
    if (ranks_defects(src, n, k)) {
        const uint16_t* rank = src.rank_by_node.get();
        // Gathered before selecting: independent loads overlap, where a
        // selection step waiting on each would not.
        s.gathered.resize(n);
        uint16_t* g = s.gathered.data();
        for (size_t j = 0; j < n; ++j) g[j] = rank[s.defects[j]];
        g[i] = SourceSearch::kNotSettled16;
        // Ranks are distinct: the set bits read in order are the defects in
        // settle order.
        const size_t words = (static_cast<size_t>(src.settled) + 63) / 64;
        if (s.rank_bits.size() < words) s.rank_bits.resize(words, 0);
        if (s.defect_at_rank.size() < src.settled) s.defect_at_rank.resize(src.settled);
        uint64_t* bits = s.rank_bits.data();
        uint32_t* at = s.defect_at_rank.data();
        for (size_t j = 0; j < n; ++j) {
            const uint32_t r = g[j];
            if (r == SourceSearch::kNotSettled16) continue;
            bits[r / 64] |= uint64_t{1} << (r % 64);
            at[r] = static_cast<uint32_t>(j);
        }
        uint64_t found = 0;
        for (size_t w = 0; w < words && found < k; ++w) {
            for (uint64_t b = bits[w]; b != 0 && found < k; b &= b - 1, ++found) {
                const uint32_t r = static_cast<uint32_t>(w * 64) + static_cast<uint32_t>(__builtin_ctzll(b));
                const uint32_t j = at[r];
                emit(j, r, &src.dist_by_node[s.defects[j]]);
            }
        }
        for (size_t j = 0; j < n; ++j)
            if (g[j] != SourceSearch::kNotSettled16) bits[g[j] / 64] = 0;
        return true;
    }
    uint64_t found = 0;
    for (uint32_t r = 1; r < src.settled && found < k; ++r) {
        int32_t j = s.index_by_node[src.node[r]];
        if (j < 0) continue;
        emit(static_cast<uint64_t>(j), r, src.dist_by_node ? &src.dist_by_node[src.node[r]] : &src.dist[r]);
        ++found;
    }
    if (found >= k || src.complete) return true;
    s.cand_defect.resize(mark);
    s.cand_rank.resize(mark);
    s.cand_dist.resize(mark);
    return false;
}

// The whole-syndrome verification, reading only the checks that can
// disagree: those of a nonzero byte or of a flipped qubit (any other check
// has parity 0 and byte 0).  The parities come from the flips themselves: a
// flip toggles every check that names its qubit, once per mention, so each
// check ends at the parity of the correction bytes it lists.
bool reproduces_touched(const BlossomDecoder& d, const BlossomSearchCache& cache, DecodeScratch& s,
                        std::span<const uint8_t> syndrome) {
    const auto& qc = cache.qubit_checks(d.check_to_qubits, d.n_qubits);
    if (s.parity.size() < d.n_checks) s.parity.resize(static_cast<size_t>(d.n_checks), 0);
    uint8_t* parity = s.parity.data();
    const uint32_t* begin = qc.begin.data();
    const uint32_t* check = qc.check.data();
    for (uint32_t q : s.flipped)
        for (uint32_t t = begin[q]; t < begin[q + 1]; ++t) parity[check[t]] ^= 1;
    bool agree = true;
    for (uint64_t c : s.nonzero) agree = agree && parity[c] == syndrome[c];
    for (size_t f = 0; f < s.flipped.size() && agree; ++f) {
        const uint32_t q = s.flipped[f];
        for (uint32_t t = begin[q]; t < begin[q + 1]; ++t) agree = agree && parity[check[t]] == syndrome[check[t]];
    }
    for (uint32_t q : s.flipped)
        for (uint32_t t = begin[q]; t < begin[q + 1]; ++t) parity[check[t]] = 0;
    return agree;
}

// The matching correction of one syndrome of n_checks bytes, written into
// `correction` (n_qubits zero bytes on entry); returns a replacement when
// verification failed and a repair stands instead.
std::optional<std::vector<uint8_t>> decode_core(const BlossomDecoder& d, const BlossomGraph& g,
                                                std::span<const uint8_t> syndrome, std::span<uint8_t> correction,
                                                BlossomDecodeInfo& out) {
    DecodeScratchLease lease;
    DecodeScratch& s = *lease;
    s.defects.clear();
    s.nonzero.clear();
    s.flipped.clear();
    // Word by word: most bytes of a syndrome are 0.
    const uint8_t* bytes = syndrome.data();
    uint64_t c = 0;
    for (; c < d.n_checks; ++c) {
        if (c % 8 == 0) {
            while (c + 8 <= d.n_checks) {
                uint64_t word;
                std::memcpy(&word, bytes + c, 8);
                if (word != 0) break;
                c += 8;
            }
            if (c >= d.n_checks) break;
        }
        if (bytes[c] == 0) continue;
        s.nonzero.push_back(c);
        if (bytes[c] == 1) s.defects.push_back(c);
    }
    const uint64_t n = s.defects.size();
    out.n_defects = n;
    if (n == 0) return std::nullopt;
    if (n > size_t{INT32_MAX}) throw std::bad_alloc();
    out.used_solver = n > kDenseMatchingLimit;
    const auto& defects = s.defects;

    const uint64_t k = blossom_candidate_count(d, n);
    const bool has_boundary = g.has_boundary;
    const BlossomSearchCache* cache = g.search_cache.get();
    BoundarySearch live_boundary;
    const BoundarySearch* bs = nullptr;
    s.boundary_distance.assign(n, kInf);
    if (has_boundary) {
        if (cache) {
            bs = &cache->boundary(g);
        } else {
            live_boundary = blossom_boundary_search(g);
            bs = &live_boundary;
        }
        for (uint64_t i = 0; i < n; ++i) s.boundary_distance[i] = bs->distance[defects[i]];
    }
    const auto& boundary_distance = s.boundary_distance;

    stop_point();
    DefectMarks marks(s.index_by_node, defects, g.adjacency.size());
    s.slots.assign(n, nullptr);
    if (s.live.size() < n) s.live.resize(n);
    for (uint64_t i = 0; i < n; ++i) s.live[i].clear();
    blossom_prepare_searches(d, g, defects, s.index_by_node, k, s.slots, s.live);

    stop_point();
    s.begin.assign(n + 1, 0);
    s.cand_defect.clear();
    s.cand_rank.clear();
    s.cand_dist.clear();
    prefetch_ranks(s, s.slots[0], k);
    for (uint64_t i = 0; i < n; ++i) {
        s.begin[i] = s.cand_defect.size();
        if (i + 1 < n) prefetch_ranks(s, s.slots[i + 1], k);
        if (s.slots[i] != nullptr && !cached_candidates(s, *s.slots[i], i, k)) {
            s.slots[i] = nullptr;
            stop_point();
            ThreadLease<PathSearchWorkspace> ws;
            reset_path_search_workspace(*ws, g.adjacency.size());
            s.live[i] = blossom_nearest_defects(*ws, g.adjacency, g.adjacency.size(), defects[i], s.index_by_node, k,
                                                g.uniform_weights);
        }
        if (s.slots[i] == nullptr) {
            for (const auto& c : s.live[i]) {
                s.cand_defect.push_back(c.defect);
                s.cand_rank.push_back(kNotSettled);
                s.cand_dist.push_back(&c.distance);
            }
        }
    }
    s.begin[n] = s.cand_defect.size();

    // Matching graph: defects 0..n-1 and, for an odd count with a boundary,
    // the boundary vertex n.
    const bool boundary_vertex = has_boundary && n % 2 == 1;
    const uint64_t vertex_count = n + (boundary_vertex ? 1 : 0);
    auto& edges = s.edges;
    edges.resize(s.begin[n] + n);  // room for every candidate and boundary edge
    MwpmEdge* e = edges.data();
    const double* bd = boundary_distance.data();
    for (uint64_t i = 0; i < n; ++i) {
        const double bi = bd[i];
        const bool bi_finite = std::isfinite(bi);
        for (size_t t = s.begin[i]; t < s.begin[i + 1]; ++t) {
            const uint64_t j = s.cand_defect[t];
            double dist = *s.cand_dist[t];
            if (bi_finite && std::isfinite(bd[j])) dist = min_ignoring_nan(dist, bi + bd[j]);
            *e++ = MwpmEdge{std::min(i, j), std::max(i, j), blossom_integer_weight(dist)};
        }
        if (boundary_vertex && bi_finite) *e++ = MwpmEdge{i, n, blossom_integer_weight(bi)};
    }
    edges.resize(static_cast<size_t>(e - edges.data()));
    sort_and_dedupe_edges(edges, vertex_count);

    stop_point();
    auto& mate = s.mate;
    if (n <= kDenseMatchingLimit)
        mate = min_weight_perfect_matching(vertex_count, edges);
    else
        solve_large(vertex_count, edges, boundary_vertex, n, s.handed, mate);

    auto flip = [&](uint32_t q) {
        if (q < d.n_qubits) {
            correction[q] ^= 1;
            s.flipped.push_back(q);
        }
    };
    auto flip_boundary_path = [&](uint64_t i) {
        if (bs == nullptr) return;
        uint64_t x = defects[i];
        const uint64_t boundary = d.n_checks;
        while (x != boundary && x != UINT64_MAX) {
            flip(static_cast<uint32_t>(bs->pred_qubit[x]));
            x = bs->pred[x];
        }
    };
    // Position of `to` in the candidate list of `from`, or SIZE_MAX.
    auto find_candidate = [&](uint64_t from, uint64_t to) -> size_t {
        for (size_t t = s.begin[from]; t < s.begin[from + 1]; ++t)
            if (s.cand_defect[t] == to) return t;
        return SIZE_MAX;
    };
    // The path of candidate `to` of `from`: the live search's copy, or the
    // predecessor chain of the cached search, built only for matched pairs.
    auto flip_path = [&](uint64_t from, uint64_t to, size_t t) {
        (void)to;
        if (const SourceSearch* src = s.slots[from]) {
            // Rank 0 is the source.
            uint32_t r = s.cand_rank[t];
            do {
                flip(src->pred_qubit[r]);
                r = src->pred_rank[r];
            } while (r != 0 && r != kNotSettled);
            return;
        }
        for (uint32_t q : s.live[from][t - s.begin[from]].path) flip(q);
    };
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t p = mate[i];
        if (p == kUnmatched || p < i) continue;
        if (p >= n) {
            flip_boundary_path(i);
            continue;
        }
        uint64_t from = i, to = p;
        size_t t = find_candidate(i, p);
        if (t == SIZE_MAX) from = p, to = i, t = find_candidate(p, i);
        double dist = t != SIZE_MAX ? *s.cand_dist[t] : kInf;
        if (std::isfinite(boundary_distance[i]) && std::isfinite(boundary_distance[p]) &&
            dist > boundary_distance[i] + boundary_distance[p]) {
            flip_boundary_path(i);
            flip_boundary_path(p);
        } else if (t != SIZE_MAX) {
            flip_path(from, to, t);
        }
    }

    using Outcome = BlossomDecodeInfo::Outcome;
    out.outcome = Outcome::Verified;
    if (cache ? reproduces_touched(d, *cache, s, syndrome) : reproduces(d.check_to_qubits, correction, syndrome))
        return std::nullopt;
    stop_point();
    if (d.decoding_graph) {
        auto repaired = uf_decode(*d.decoding_graph, syndrome);
        out.outcome = Outcome::UnionFind;
        if (reproduces(d.check_to_qubits, repaired, syndrome)) return repaired;
    }
    if (auto solved = gf2_solve(d.check_to_qubits, d.n_qubits, syndrome)) {
        out.outcome = Outcome::Gf2;
        return solved;
    }
    out.outcome = Outcome::Unrepaired;
    return std::nullopt;
}

// blossom_decode written into `row` (n_qubits zero bytes on entry).
void decode_row(const BlossomDecoder& d, const BlossomGraph& g, std::span<const uint8_t> syndrome,
                std::span<uint8_t> row) {
    BlossomDecodeInfo info;
    auto replaced = decode_core(d, g, syndrome, row, info);
    if (replaced) std::copy_n(replaced->begin(), std::min(replaced->size(), row.size()), row.begin());
}

// Rows per batch task: enough to amortise a task, few enough to balance.
size_t rows_per_task(size_t batch) { return std::clamp<size_t>(batch / (pool_concurrency() * 8 + 1), 1, 64); }

}  // namespace

std::vector<uint8_t> blossom_decode(const BlossomDecoder& d, const BlossomGraph& g, std::span<const uint8_t> syndrome,
                                    BlossomDecodeInfo* info) {
    BlossomDecodeInfo local;
    BlossomDecodeInfo& out = info ? *info : local;
    out = BlossomDecodeInfo{};
    std::vector<uint8_t> correction = zeroed_bytes(d.n_qubits);
    if (syndrome.size() != d.n_checks) return correction;
    if (auto replaced = decode_core(d, g, syndrome, correction, out)) return std::move(*replaced);
    return correction;
}

void blossom_decode_into_zeroed(const BlossomDecoder& d, const BlossomGraph& g, std::span<const uint8_t> syndrome,
                                std::span<uint8_t> correction) {
    if (syndrome.size() != d.n_checks || correction.size() != d.n_qubits) return;
    decode_row(d, g, syndrome, correction);
}

std::vector<uint8_t> BlossomDecoder::decode(std::span<const uint8_t> syndrome) const {
    return blossom_decode(*this, graph, syndrome);
}

void BlossomDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const {
    if (out.size() == n_qubits) {
        std::fill(out.begin(), out.end(), uint8_t{0});
        blossom_decode_into_zeroed(*this, graph, syndrome, out);
        return;
    }
    auto c = blossom_decode(*this, graph, syndrome);
    std::copy_n(c.begin(), std::min(out.size(), c.size()), out.begin());
}

Result<std::vector<uint8_t>> blossom_batch_decode(const BlossomDecoder& d, std::span<const uint8_t> syndromes,
                                                  uint64_t batch) {
    auto needed = checked_mul(batch, d.n_checks);
    if (!needed || *needed > syndromes.size())
        return fail(format_message("range end index {} out of range for slice of length {}",
                                   {needed ? std::to_string(*needed) : std::string("(overflow)"),
                                    std::to_string(syndromes.size())}));
    auto total = checked_mul(batch, d.n_qubits);
    if (!total) throw std::bad_alloc();
    std::vector<uint8_t> result = zeroed_bytes(*total);
    if (d.n_qubits == 0 || batch == 0) return result;
    const size_t nc = static_cast<size_t>(d.n_checks), nq = static_cast<size_t>(d.n_qubits);
    parallel_chunks(static_cast<size_t>(batch), rows_per_task(static_cast<size_t>(batch)), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            decode_row(d, d.graph, syndromes.subspan(r * nc, nc), std::span<uint8_t>(result).subspan(r * nq, nq));
        }
    });
    return result;
}

Result<std::vector<uint8_t>> blossom_batch_decode_weighted(const BlossomDecoder& d, std::span<const uint8_t> syndromes,
                                                           std::span<const double> weights, uint64_t batch) {
    auto syn_len = checked_mul(batch, d.n_checks);
    if (!syn_len || *syn_len != syndromes.size())
        return fail(format_message("syndromes flat length {} != batch_size * n_checks = {}",
                                   {std::to_string(syndromes.size()),
                                    syn_len ? std::to_string(*syn_len) : std::string("(overflow)")}));
    auto w_len = checked_mul(batch, d.n_qubits);
    if (!w_len || *w_len != weights.size())
        return fail(format_message("weights flat length {} != batch_size * n_qubits = {}",
                                   {std::to_string(weights.size()),
                                    w_len ? std::to_string(*w_len) : std::string("(overflow)")}));
    for (size_t i = 0; i < weights.size(); ++i) {
        double w = weights[i];
        if (!std::isfinite(w) || w < 0.0)
            return fail(format_message("edge weight at flat index {} must be finite and >= 0, got {}",
                                       {std::to_string(i), format_float(w)}));
    }
    std::vector<uint8_t> result = zeroed_bytes(*w_len);
    if (d.n_qubits == 0 || batch == 0) return result;
    const size_t nc = static_cast<size_t>(d.n_checks), nq = static_cast<size_t>(d.n_qubits);
    parallel_chunks(static_cast<size_t>(batch), rows_per_task(static_cast<size_t>(batch)), [&](size_t begin, size_t end) {
        BlossomGraph copy = d.graph;  // one copy per task, reweighted per shot, searched live
        for (size_t r = begin; r < end; ++r) {
            // Every qubit of the graph is below n_qubits, so this cannot fail.
            (void)blossom_set_edge_weights(copy, weights.subspan(r * nq, nq));
            decode_row(d, copy, syndromes.subspan(r * nc, nc), std::span<uint8_t>(result).subspan(r * nq, nq));
        }
    });
    return result;
}

}  // namespace velmor
