// Sparse blossom decoder: build, cost rule, single, per-call-weight and
// batch decodes.
#include "matching/sparse_blossom.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "common/budgeted_slots.h"
#include "common/checked.h"
#include "common/fmt.h"
#include "common/parallel.h"
#include "common/stop.h"
#include "core/decoder.h"
#include "core/syndrome_check.h"
#include "matching/mwpm.h"

namespace velmor {
namespace {

constexpr uint32_t kNoDistance = UINT32_MAX;
constexpr uint32_t kNone32 = UINT32_MAX;

inline uint32_t saturating_add(uint32_t a, uint32_t b) {
    uint32_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT32_MAX : r;
}

// Reprices every slot from the record's per-qubit values and scale.
void price_slots(SparseBlossomDecoder& d) {
    d.edge_costs.resize(d.edge_qubits.size());
    for (size_t s = 0; s < d.edge_qubits.size(); ++s) {
        uint32_t q = d.edge_qubits[s];
        double w = q < d.cost_weights.size() ? d.cost_weights[q] : kNoCostWeight;
        d.edge_costs[s] = sparse_weight_cost(w, d.weight_scale);
    }
}

// Binary heap entry of the path search: smallest distance first, and among
// equal distances the larger check first.  The order fixes which of several
// shortest paths is flipped, so it must not change.
struct HeapEntry {
    uint32_t dist;
    uint64_t check;
};
struct HeapAfter {
    bool operator()(const HeapEntry& a, const HeapEntry& b) const {
        return a.dist > b.dist || (a.dist == b.dist && a.check < b.check);
    }
};

// Arrays of one decode's searches, reset between searches through the list
// of checks they touched.
class PathSearch {
public:
    PathSearch(const SparseBlossomDecoder& d, std::span<const uint32_t> costs) : d_(d), costs_(costs) {
        resize_checked(dist_, d.n_checks);
        std::fill(dist_.begin(), dist_.end(), kNoDistance);
    }

    // Runs from `source` and calls on_settled(check, distance) for each check
    // when its shortest distance is final, in pop order; stops when it
    // returns true or nothing is left.  A search that stops at a check c
    // leaves exactly the predecessors a search stopping at c alone would.
    template <class F>
    void run(uint64_t source, bool track, F&& on_settled) {
        reset();
        if (track && pred_.empty()) {
            resize_checked(pred_, d_.n_checks);
            resize_checked(pred_qubit_, d_.n_checks);
        }
        touch(source, 0);
        heap_.push_back({0, source});
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), HeapAfter{});
            const HeapEntry e = heap_.back();
            heap_.pop_back();
            if (e.dist > dist_[e.check]) continue;  // stale; the target's first pop is never stale
            if (on_settled(e.check, e.dist)) return;
            for (const SparseGraphEdge& edge : d_.adjacency[e.check]) {
                uint32_t nd = saturating_add(e.dist, costs_[edge.slot]);
                uint64_t nb = edge.neighbour;
                if (nd < dist_[nb]) {
                    touch(nb, nd);
                    if (track) {
                        pred_[nb] = e.check;
                        pred_qubit_[nb] = edge.qubit;
                    }
                    heap_.push_back({nd, nb});
                    std::push_heap(heap_.begin(), heap_.end(), HeapAfter{});
                }
            }
        }
    }

    // Breadth-first form of run() without tracking, for graphs whose edges
    // all cost 1: the same distances, settled in another order.
    template <class F>
    void run_unit(uint64_t source, F&& on_settled) {
        reset();
        touch(source, 0);
        queue_.clear();
        queue_.push_back(source);
        for (size_t head = 0; head < queue_.size(); ++head) {
            const uint64_t c = queue_[head];
            const uint32_t dc = dist_[c];
            if (on_settled(c, dc)) return;
            for (const SparseGraphEdge& edge : d_.adjacency[c]) {
                if (dist_[edge.neighbour] != kNoDistance) continue;
                touch(edge.neighbour, dc + 1);
                queue_.push_back(edge.neighbour);
            }
        }
    }

    // What the last tracked search left for check c (reached checks only).
    uint32_t dist(uint64_t c) const { return dist_[c]; }
    uint64_t pred(uint64_t c) const { return pred_[c]; }
    uint32_t pred_qubit(uint64_t c) const { return pred_qubit_[c]; }
    std::span<const uint64_t> touched() const { return touched_; }

    // Qubits of the tracked path from the last search's source to `target`,
    // read backwards from the target.
    template <class F>
    void for_each_path_qubit(uint64_t source, uint64_t target, F&& f) const {
        for (uint64_t c = target; c != source; c = pred_[c]) f(pred_qubit_[c]);
    }

private:
    void touch(uint64_t c, uint32_t dist) {
        if (dist_[c] == kNoDistance) touched_.push_back(c);
        dist_[c] = dist;
    }
    void reset() {
        for (uint64_t c : touched_) dist_[c] = kNoDistance;
        touched_.clear();
        heap_.clear();
    }

    const SparseBlossomDecoder& d_;
    std::span<const uint32_t> costs_;
    std::vector<uint32_t> dist_;
    std::vector<uint64_t> pred_;
    std::vector<uint32_t> pred_qubit_;
    std::vector<uint64_t> touched_;
    std::vector<HeapEntry> heap_;
    std::vector<uint64_t> queue_;
};

}  // namespace

// The complete tracked search from one source check: distances of every
// check (kNoDistance when unreached) and the predecessors a search stopping
// at any reached check leaves (its settled predecessors are final).
struct SparseSourceSearch {
    std::unique_ptr<uint32_t[]> dist;
    std::unique_ptr<uint32_t[]> pred;  // checks are below 2^32 when a cache exists
    std::unique_ptr<uint32_t[]> pred_qubit;
};

class SparseSearchCache {
public:
    SparseSearchCache(uint64_t n_checks, size_t budget) : slots_(static_cast<size_t>(n_checks), budget) {}

    const SparseSourceSearch* peek(uint64_t c) const { return slots_.peek(static_cast<size_t>(c)); }

    // The search from `c`, filled now with `search` when missing; nullptr
    // beyond the budget.
    template <class Search>
    const SparseSourceSearch* source(uint64_t c, Search& search) const {
        const size_t n = slots_.size();
        return slots_.get_or_make(static_cast<size_t>(c), n * 3 * sizeof(uint32_t) + sizeof(SparseSourceSearch),
                                  [&] {
                                      auto fresh = std::make_unique<SparseSourceSearch>();
                                      fresh->dist = std::make_unique<uint32_t[]>(n);
                                      fresh->pred = std::make_unique<uint32_t[]>(n);
                                      fresh->pred_qubit = std::make_unique<uint32_t[]>(n);
                                      std::fill_n(fresh->dist.get(), n, kNoDistance);
                                      search.run(c, true, [](uint64_t, uint32_t) { return false; });
                                      for (uint64_t x : search.touched()) {
                                          fresh->dist[x] = search.dist(x);
                                          if (x != c) {
                                              fresh->pred[x] = static_cast<uint32_t>(search.pred(x));
                                              fresh->pred_qubit[x] = search.pred_qubit(x);
                                          }
                                      }
                                      return fresh;
                                  });
    }

    size_t bytes() const { return slots_.bytes(); }

private:
    BudgetedSlots<SparseSourceSearch> slots_;
};

std::shared_ptr<const SparseSearchCache> make_sparse_search_cache(const SparseBlossomDecoder& d, size_t budget) {
    if (d.n_checks == 0 || d.n_checks >= UINT32_MAX) return nullptr;
    return std::make_shared<const SparseSearchCache>(d.n_checks, budget);
}

size_t sparse_search_cache_bytes(const SparseBlossomDecoder& d) {
    return d.search_cache ? d.search_cache->bytes() : 0;
}

namespace {

std::vector<uint8_t> fall_back(const SparseBlossomDecoder& d, std::span<const uint8_t> syndrome) {
    d.fallback_count->fetch_add(1);
    return blossom_decode(d.fallback_decoder, d.fallback_decoder.graph, syndrome);
}

bool has_other_byte(std::span<const uint8_t> syndrome) {
    for (uint8_t b : syndrome)
        if (b > 1) return true;
    return false;
}

// Whether the candidate search would offer any pair: a defect on a boundary
// check, or two defects in one connected part.  Searches reach every check
// of their part, as no path of the graph sums to the saturated distance
// (parity_even is only set on graphs small enough for that).
bool any_candidate(const SparseBlossomDecoder& d, std::span<const uint64_t> defects) {
    for (uint64_t c : defects)
        if (d.boundary_checks[c]) return true;
    for (size_t i = 0; i < defects.size(); ++i)
        for (size_t j = i + 1; j < defects.size(); ++j)
            if (d.component[defects[i]] == d.component[defects[j]]) return true;
    return false;
}

// Sets parity_even and component (see the record).
void find_parity_rule(SparseBlossomDecoder& d) {
    const uint64_t n_checks = d.n_checks;
    d.parity_even = false;
    d.component.clear();
    // Paths of at most n_checks - 1 edges of cost at most kMaxSparseCost.
    if (n_checks == 0 || n_checks > UINT32_MAX / kMaxSparseCost) return;
    std::vector<uint8_t> mentions(static_cast<size_t>(d.n_qubits), 0);
    for (const auto& c : d.check_to_qubits)
        for (uint32_t q : c)
            if (q < d.n_qubits && ++mentions[q] > 2) return;
    d.component.assign(static_cast<size_t>(n_checks), UINT32_MAX);
    std::vector<uint64_t> stack;
    uint32_t part = 0;
    for (uint64_t start = 0; start < n_checks; ++start) {
        if (d.component[start] != UINT32_MAX) continue;
        d.component[start] = part;
        stack.push_back(start);
        while (!stack.empty()) {
            uint64_t c = stack.back();
            stack.pop_back();
            for (const SparseGraphEdge& e : d.adjacency[c])
                if (d.component[e.neighbour] == UINT32_MAX) {
                    d.component[e.neighbour] = part;
                    stack.push_back(e.neighbour);
                }
        }
        ++part;
    }
    d.parity_even = true;
}

// The decode after the length precondition and the counting.
std::vector<uint8_t> decode_counted(const SparseBlossomDecoder& d, std::span<const uint8_t> syndrome,
                                    std::span<const uint32_t> costs, const SparseSearchCache* cache,
                                    SparseDecodeInfo& info) {
    info = SparseDecodeInfo{};
    std::vector<uint64_t> defects;
    for (size_t c = 0; c < syndrome.size(); ++c)
        if (syndrome[c] == 1) defects.push_back(c);
    info.n_defects = defects.size();
    if (defects.empty()) return zeroed_bytes(d.n_qubits);
    if (d.parity_even && (defects.size() % 2 == 1 || has_other_byte(syndrome))) {
        // Verification would fail whatever the matching; only the outcome
        // (was any pairing offered?) is left to tell.
        info.outcome = any_candidate(d, defects) ? SparseDecodeInfo::Outcome::Unverified
                                                 : SparseDecodeInfo::Outcome::NoCandidates;
        return fall_back(d, syndrome);
    }

    // Pair candidates.  One search per defect serves all its later partners:
    // the cost of a shortest path depends neither on where a search stops
    // nor on the order in which it settles checks of equal distance.
    PathSearch search(d, costs);
    std::vector<PairCandidate> candidates;
    const bool unit = std::all_of(costs.begin(), costs.end(), [](uint32_t c) { return c == 1; });
    std::vector<const SparseSourceSearch*> kept(defects.size(), nullptr);
    for (size_t i = 0; i + 1 < defects.size(); ++i) {
        stop_point();
        const uint64_t source = defects[i];
        if (cache && (kept[i] = cache->source(source, search)) != nullptr) {
            // Every later defect the search would reach, at its distance.
            for (size_t j = i + 1; j < defects.size(); ++j)
                if (uint32_t dist = kept[i]->dist[defects[j]]; dist != kNoDistance)
                    candidates.push_back({source, defects[j], dist});
            continue;
        }
        size_t waiting = defects.size() - i - 1;
        auto settle = [&](uint64_t c, uint32_t dist) {
            if (c > source && syndrome[c] == 1) {
                candidates.push_back({source, c, dist});
                if (--waiting == 0) return true;
            }
            return false;
        };
        if (unit)
            search.run_unit(source, settle);
        else
            search.run(source, false, settle);
    }
    // Boundary candidates.
    for (uint64_t c : defects) {
        if (!d.boundary_checks[c]) continue;
        uint32_t best = kNone32;
        for (const SparseGraphEdge& e : d.adjacency[c])
            if (d.boundary_checks[e.neighbour]) best = std::min(best, costs[e.slot]);
        candidates.push_back({c, kBoundaryMarker, best == kNone32 ? 1u : best});
    }
    info.n_candidates = candidates.size();
    if (candidates.empty()) {
        info.outcome = SparseDecodeInfo::Outcome::NoCandidates;
        return fall_back(d, syndrome);
    }
    std::sort(candidates.begin(), candidates.end(), [](const PairCandidate& a, const PairCandidate& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    });

    // Vertices in order of first appearance; a value's rank among the
    // defects (the boundary last) finds its vertex.
    const size_t n_ranks = defects.size() + 1;
    std::vector<uint64_t> vertex_of_rank(n_ranks, kUnmatched);
    std::vector<uint64_t> vertices;
    auto vertex_index = [&](uint64_t value) {
        size_t rank = value == kBoundaryMarker
                          ? defects.size()
                          : static_cast<size_t>(std::lower_bound(defects.begin(), defects.end(), value) - defects.begin());
        if (vertex_of_rank[rank] == kUnmatched) {
            vertex_of_rank[rank] = vertices.size();
            vertices.push_back(value);
        }
        return vertex_of_rank[rank];
    };
    std::vector<MwpmEdge> edges;
    edges.reserve(candidates.size() + n_ranks);
    uint32_t largest = 0;
    for (const PairCandidate& p : candidates) {
        uint64_t a = vertex_index(p.first), b = vertex_index(p.second);
        edges.push_back({std::min(a, b), std::max(a, b), static_cast<int64_t>(p.distance)});
        largest = std::max(largest, p.distance);
    }
    const uint64_t n = vertices.size();
    if (n % 2 == 1)
        for (uint64_t i = 0; i < n; ++i) edges.push_back({i, n, int64_t{largest} + 1});
    sort_and_dedupe_edges(edges);
    stop_point();
    const std::vector<uint64_t> mate = min_weight_perfect_matching(n + n % 2, edges);

    // Flip the paths of the chosen pairs; a pair with the boundary flips
    // nothing, which leaves its defect unexplained for the check below.
    std::vector<uint8_t> correction = zeroed_bytes(d.n_qubits);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t m = mate[i];
        if (m >= n || i >= m) continue;
        const uint64_t source = vertices[i], target = vertices[m];
        if (source == kBoundaryMarker || target == kBoundaryMarker) continue;
        const SparseSourceSearch* src = cache ? cache->peek(source) : nullptr;
        if (src != nullptr) {
            if (src->dist[target] == kNoDistance) continue;
            for (uint64_t c = target; c != source; c = src->pred[c])
                if (src->pred_qubit[c] < d.n_qubits) correction[src->pred_qubit[c]] ^= 1;
            continue;
        }
        stop_point();
        bool reached = false;
        search.run(source, true, [&](uint64_t c, uint32_t) { return reached = (c == target); });
        if (!reached) continue;
        search.for_each_path_qubit(source, target, [&](uint32_t q) {
            if (q < d.n_qubits) correction[q] ^= 1;
        });
    }
    // The syndrome has n_checks bytes here; a byte other than 0 or 1 never
    // agrees.
    if (!reproduces_syndrome(d.check_to_qubits, correction, syndrome, SyndromeByte::whole,
                             ShortSyndrome::never_reproduced)) {
        info.outcome = SparseDecodeInfo::Outcome::Unverified;
        return fall_back(d, syndrome);
    }
    info.outcome = SparseDecodeInfo::Outcome::Matched;
    return correction;
}

Result<std::vector<uint8_t>> decode_with_costs(const SparseBlossomDecoder& d, std::span<const uint8_t> syndrome,
                                               std::span<const uint32_t> costs, const SparseSearchCache* cache,
                                               SparseDecodeInfo* info) {
    if (syndrome.size() != d.n_checks) return fail(sparse_length_failure(syndrome.size(), d.n_checks));
    d.decode_count->fetch_add(1);
    SparseDecodeInfo local;
    return decode_counted(d, syndrome, costs, cache, info ? *info : local);
}

// The batch's preconditions, checked before anything is allocated.
Status check_batch_input(const SparseBlossomDecoder& d, std::span<const uint8_t> syndromes, uint64_t n_shots) {
    // Rows of zero bytes cannot be split into tasks.
    if (d.n_qubits == 0) return fail("chunk size must be non-zero");
    auto needed = checked_mul(n_shots, d.n_checks);
    if (!needed || *needed > syndromes.size())
        return fail(format_message("range end index {} out of range for slice of length {}",
                                   {needed ? std::to_string(*needed) : std::string("(overflow)"),
                                    std::to_string(syndromes.size())}));
    return {};
}

}  // namespace

uint32_t sparse_weight_cost(double w, double weight_scale) {
    if (std::isnan(w) || w < 0.0) return 1;
    if (w == 0.0) return kMaxSparseCost;
    double x = weight_scale / w;
    if (!(x > 0.0)) return 1;  // also a NaN quotient
    x = std::min(x, 4294967295.0);
    uint64_t t = static_cast<uint64_t>(x);
    if (t == 0) return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(t, kMaxSparseCost));
}

std::string sparse_length_failure(uint64_t left, uint64_t right) {
    return format_message("assertion `left == right` failed\n  left: {}\n right: {}",
                          {std::to_string(left), std::to_string(right)});
}

Result<SparseBlossomDecoder> build_sparse_blossom_decoder(CheckLists check_to_qubits,
                                                          std::optional<uint64_t> n_qubits_arg,
                                                          std::optional<std::vector<double>> edge_weights) {
    // The embedded blossom decoder cannot be built without checks.
    if (check_to_qubits.empty()) return fail(kBlossomNoChecks);
    SparseBlossomDecoder d;
    const uint64_t n_checks = check_to_qubits.size();

    // Each qubit's checks, ascending with repeats, from one sort of the
    // (qubit, check) entries: memory follows the lists, not the largest index.
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    uint64_t total = 0;
    for (const auto& c : check_to_qubits) {
        auto t = checked_add<uint64_t>(total, c.size());
        if (!t) throw std::bad_alloc();
        total = *t;
    }
    if (total > entries.max_size()) throw std::bad_alloc();
    entries.reserve(static_cast<size_t>(total));
    for (size_t c = 0; c < check_to_qubits.size(); ++c)
        for (uint32_t q : check_to_qubits[c]) entries.emplace_back(q, static_cast<uint32_t>(c));
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const uint64_t m = entries.empty() ? 1 : uint64_t{entries.back().first} + 1;

    // Count each check's edges first, so that every list is reserved once
    // and an impossible count fails before anything large is built.
    std::vector<uint64_t> degree(static_cast<size_t>(n_checks), 0);
    resize_checked(d.boundary_checks, n_checks);
    for (size_t begin = 0, end; begin < entries.size(); begin = end) {
        end = begin;
        while (end < entries.size() && entries[end].first == entries[begin].first) ++end;
        const uint64_t k = end - begin;
        if (k == 1) {
            d.boundary_checks[entries[begin].second] = 1;
            continue;
        }
        for (size_t i = begin; i < end; ++i) {
            auto t = checked_add<uint64_t>(degree[entries[i].second], k - 1);
            if (!t) throw std::bad_alloc();
            degree[entries[i].second] = *t;
        }
        d.edge_qubits.push_back(entries[begin].first);
    }
    resize_checked(d.adjacency, n_checks);
    for (size_t c = 0; c < n_checks; ++c) {
        if (degree[c] > d.adjacency[c].max_size()) throw std::bad_alloc();
        d.adjacency[c].reserve(static_cast<size_t>(degree[c]));
    }
    uint32_t slot = 0;
    for (size_t begin = 0, end; begin < entries.size(); begin = end) {
        end = begin;
        while (end < entries.size() && entries[end].first == entries[begin].first) ++end;
        if (end - begin < 2) continue;
        const uint32_t q = entries[begin].first;
        const uint64_t mask = uint64_t{1} << (q % 64);
        for (size_t i = begin; i < end; ++i)
            for (size_t j = i + 1; j < end; ++j) {
                const uint32_t ci = entries[i].second, cj = entries[j].second;
                d.adjacency[ci].push_back({cj, mask, 1, q, slot});
                d.adjacency[cj].push_back({ci, mask, 1, q, slot});
            }
        ++slot;
    }

    const uint64_t n_qubits = n_qubits_arg ? *n_qubits_arg : m;
    // The weight table and the embedded blossom decoder's per-qubit arrays
    // follow the qubit count, which one large index can set: refuse what the
    // machine cannot hold before allocating them.
    require_memory(mul_or_bad_alloc(n_qubits, 2 * sizeof(double) + sizeof(std::vector<uint32_t>)));
    resize_checked(d.cost_weights, n_qubits);
    std::fill(d.cost_weights.begin(), d.cost_weights.end(), kNoCostWeight);
    if (edge_weights) {
        const uint64_t given = std::min<uint64_t>(edge_weights->size(), n_qubits);
        for (size_t i = 0; i < given; ++i) {
            double w = (*edge_weights)[i];
            if (w > 0.0 && w < HUGE_VAL) d.cost_weights[i] = 1000.0 / w;
        }
    }
    auto fallback = build_blossom_decoder(check_to_qubits, n_qubits, std::move(edge_weights));
    if (!fallback) return fail(fallback.error());
    d.fallback_decoder = std::move(fallback).value();
    d.check_to_qubits = std::move(check_to_qubits);
    d.n_checks = n_checks;
    d.n_qubits = n_qubits;
    d.weight_scale = kDefaultWeightScale;
    d.decode_count = std::make_shared<std::atomic<uint64_t>>(0);
    d.fallback_count = std::make_shared<std::atomic<uint64_t>>(0);
    price_slots(d);
    find_parity_rule(d);
    d.search_cache = make_sparse_search_cache(d);
    return d;
}

bool sparse_blossom_set_weight_scale(SparseBlossomDecoder& d, double scale) {
    if (!(scale > 0.0 && scale < HUGE_VAL)) return false;
    d.weight_scale = scale;
    price_slots(d);
    d.search_cache = make_sparse_search_cache(d);  // searches of the old costs no longer hold
    return true;
}

Result<std::vector<uint8_t>> sparse_blossom_decode(const SparseBlossomDecoder& d, std::span<const uint8_t> syndrome,
                                                   SparseDecodeInfo* info) {
    return decode_with_costs(d, syndrome, d.edge_costs, d.search_cache.get(), info);
}

Status sparse_blossom_decode_with_weights(const SparseBlossomDecoder& d, std::span<const uint8_t> syndrome,
                                          std::span<const std::pair<uint32_t, double>> overrides,
                                          std::span<uint8_t> out, SparseDecodeInfo* info) {
    if (syndrome.size() != d.n_checks) return fail(sparse_length_failure(syndrome.size(), d.n_checks));
    // The values of this call alone, one per slot: a slot without one costs 1.
    std::vector<uint32_t> costs(d.edge_qubits.size(), sparse_weight_cost(kNoCostWeight, d.weight_scale));
    for (const auto& [q, w] : overrides) {
        auto it = std::lower_bound(d.edge_qubits.begin(), d.edge_qubits.end(), q);
        if (it == d.edge_qubits.end() || *it != q) continue;  // no edge carries it
        costs[static_cast<size_t>(it - d.edge_qubits.begin())] = sparse_weight_cost(w, d.weight_scale);
    }
    auto r = decode_with_costs(d, syndrome, costs, nullptr, info);
    if (!r) return fail(r.error());
    std::copy_n(r->begin(), std::min<size_t>(out.size(), r->size()), out.begin());
    return {};
}

Status sparse_blossom_batch_decode_into(const SparseBlossomDecoder& d, std::span<const uint8_t> syndromes,
                                        uint64_t n_shots, std::span<uint8_t> out) {
    if (auto s = check_batch_input(d, syndromes, n_shots); !s) return s;
    auto total = checked_mul(n_shots, d.n_qubits);
    if (!total || *total != out.size())
        return fail(format_message("output holds {} bytes, {} shots need {}",
                                   {std::to_string(out.size()), std::to_string(n_shots),
                                    total ? std::to_string(*total) : std::string("(overflow)")}));
    const size_t nc = static_cast<size_t>(d.n_checks), nq = static_cast<size_t>(d.n_qubits);
    parallel_chunks(static_cast<size_t>(n_shots), 1, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            SparseDecodeInfo info;
            d.decode_count->fetch_add(1);
            auto row = decode_counted(d, syndromes.subspan(r * nc, nc), d.edge_costs, d.search_cache.get(), info);
            std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(r * nq));
        }
    });
    return {};
}

Result<std::vector<uint8_t>> sparse_blossom_batch_decode(const SparseBlossomDecoder& d,
                                                         std::span<const uint8_t> syndromes, uint64_t n_shots) {
    if (auto s = check_batch_input(d, syndromes, n_shots); !s) return fail(s.error());
    auto total = checked_mul(n_shots, d.n_qubits);
    if (!total) throw std::bad_alloc();
    std::vector<uint8_t> out = zeroed_bytes(*total);
    auto s = sparse_blossom_batch_decode_into(d, syndromes, n_shots, out);
    if (!s) return fail(s.error());
    return out;
}

std::vector<uint8_t> SparseBlossomDecoder::decode(std::span<const uint8_t> syndrome) const {
    auto r = sparse_blossom_decode(*this, syndrome);
    if (!r) throw std::length_error(r.error());
    return std::move(r).value();
}

void SparseBlossomDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const {
    auto c = decode(syndrome);
    std::copy_n(c.begin(), std::min(out.size(), c.size()), out.begin());
}

}  // namespace velmor
