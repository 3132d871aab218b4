// Blossom decode: defects, candidates, matching, correction, verification
// and repair; the batch drivers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/checked.h"
#include "common/fmt.h"
#include "common/parallel.h"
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

std::vector<uint64_t> solve_large(uint64_t vertex_count, const std::vector<MwpmEdge>& edges, bool boundary_vertex,
                                  uint64_t n) {
    std::vector<SolverEdge> handed;
    handed.reserve(edges.size());
    for (const auto& e : edges) {
        // Capped before doubling, so the doubled weight fits.
        int64_t w = std::clamp(e.cost, -kMaxMatchingCost, kMaxMatchingCost);
        handed.push_back(SolverEdge{e.u, e.v, 2 * w});
    }
    std::vector<uint64_t> virtuals;
    if (boundary_vertex) virtuals.push_back(n);
    auto solver = new_matching_solver();
    auto chosen = solver->solve(vertex_count, handed, virtuals);
    std::vector<uint64_t> mate(vertex_count, kUnmatched);
    for (uint64_t e : chosen) {
        if (e >= edges.size()) continue;
        mate[edges[e].u] = edges[e].v;
        mate[edges[e].v] = edges[e].u;
    }
    return mate;
}

}  // namespace

int64_t blossom_integer_weight(double distance) { return saturate_to_i64(std::round(distance * 65536.0)); }

uint64_t blossom_candidate_count(const BlossomDecoder& d, uint64_t n) {
    uint64_t k = d.k_base;
    if (n > kDenseMatchingLimit) {
        uint64_t scaled = saturate_to_u64(std::ceil(std::sqrt(static_cast<double>(n)) * d.k_mult));
        k = std::max(k, scaled);
    }
    k = std::min(k, n - 1);
    return k == 0 ? 1 : k;
}

std::vector<uint8_t> blossom_decode(const BlossomDecoder& d, const BlossomGraph& g, std::span<const uint8_t> syndrome,
                                    BlossomDecodeInfo* info) {
    BlossomDecodeInfo local;
    BlossomDecodeInfo& out = info ? *info : local;
    out = BlossomDecodeInfo{};
    std::vector<uint8_t> correction = zeroed_bytes(d.n_qubits);
    if (syndrome.size() != d.n_checks) return correction;
    std::vector<uint64_t> defects;
    for (uint64_t c = 0; c < d.n_checks; ++c)
        if (syndrome[c] == 1) defects.push_back(c);
    const uint64_t n = defects.size();
    out.n_defects = n;
    if (n == 0) return correction;
    out.used_solver = n > kDenseMatchingLimit;

    const uint64_t k = blossom_candidate_count(d, n);
    const bool has_boundary = g.has_boundary;
    BoundarySearch bs;
    std::vector<double> boundary_distance(n, kInf);
    if (has_boundary) {
        bs = blossom_boundary_search(g);
        for (uint64_t i = 0; i < n; ++i) boundary_distance[i] = bs.distance[defects[i]];
    }
    const auto candidates = blossom_collect_candidates(d, g, defects, k);

    // Matching graph: defects 0..n-1 and, for an odd count with a boundary,
    // the boundary vertex n.
    const bool boundary_vertex = has_boundary && n % 2 == 1;
    const uint64_t vertex_count = n + (boundary_vertex ? 1 : 0);
    std::vector<MwpmEdge> edges;
    for (uint64_t i = 0; i < n; ++i) {
        for (const auto& c : candidates[i]) {
            double dist = c.distance;
            if (std::isfinite(boundary_distance[i]) && std::isfinite(boundary_distance[c.defect]))
                dist = std::fmin(dist, boundary_distance[i] + boundary_distance[c.defect]);
            edges.push_back(MwpmEdge{std::min(i, c.defect), std::max(i, c.defect), blossom_integer_weight(dist)});
        }
        if (boundary_vertex && std::isfinite(boundary_distance[i]))
            edges.push_back(MwpmEdge{i, n, blossom_integer_weight(boundary_distance[i])});
    }
    sort_and_dedupe_edges(edges);

    std::vector<uint64_t> mate;
    if (n <= kDenseMatchingLimit) {
        mate = min_weight_perfect_matching(vertex_count, edges);
    } else {
        mate = solve_large(vertex_count, edges, boundary_vertex, n);
    }

    auto flip = [&](uint32_t q) {
        if (q < d.n_qubits) correction[q] ^= 1;
    };
    auto flip_boundary_path = [&](uint64_t i) {
        if (bs.pred.empty()) return;
        uint64_t x = defects[i];
        const uint64_t boundary = d.n_checks;
        while (x != boundary && x != UINT64_MAX) {
            flip(static_cast<uint32_t>(bs.pred_qubit[x]));
            x = bs.pred[x];
        }
    };
    auto find_candidate = [&](uint64_t from, uint64_t to) -> const MatchCandidate* {
        for (const auto& c : candidates[from])
            if (c.defect == to) return &c;
        return nullptr;
    };
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t p = mate[i];
        if (p == kUnmatched || p < i) continue;
        if (p >= n) {
            flip_boundary_path(i);
            continue;
        }
        const MatchCandidate* c = find_candidate(i, p);
        if (c == nullptr) c = find_candidate(p, i);
        double dist = c ? c->distance : kInf;
        if (std::isfinite(boundary_distance[i]) && std::isfinite(boundary_distance[p]) &&
            dist > boundary_distance[i] + boundary_distance[p]) {
            flip_boundary_path(i);
            flip_boundary_path(p);
        } else if (c != nullptr) {
            for (uint32_t q : c->path) flip(q);
        }
    }

    using Outcome = BlossomDecodeInfo::Outcome;
    out.outcome = Outcome::Verified;
    if (reproduces(d.check_to_qubits, correction, syndrome)) return correction;
    if (d.decoding_graph) {
        auto repaired = uf_decode(*d.decoding_graph, syndrome);
        out.outcome = Outcome::UnionFind;
        if (reproduces(d.check_to_qubits, repaired, syndrome)) return repaired;
    }
    if (auto solved = gf2_solve(d.check_to_qubits, d.n_qubits, syndrome)) {
        out.outcome = Outcome::Gf2;
        return std::move(*solved);
    }
    out.outcome = Outcome::Unrepaired;
    return correction;
}

std::vector<uint8_t> BlossomDecoder::decode(std::span<const uint8_t> syndrome) const {
    return blossom_decode(*this, graph, syndrome);
}

void BlossomDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const {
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
    parallel_chunks(static_cast<size_t>(batch), 1, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            auto row = blossom_decode(d, d.graph, syndromes.subspan(r * nc, nc));
            std::copy(row.begin(), row.end(), result.begin() + static_cast<std::ptrdiff_t>(r * nq));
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
    parallel_chunks(static_cast<size_t>(batch), 1, [&](size_t begin, size_t end) {
        BlossomGraph copy = d.graph;  // one copy per task, reweighted per shot
        for (size_t r = begin; r < end; ++r) {
            // Every qubit of the graph is below n_qubits, so this cannot fail.
            (void)blossom_set_edge_weights(copy, weights.subspan(r * nq, nq));
            auto row = blossom_decode(d, copy, syndromes.subspan(r * nc, nc));
            std::copy(row.begin(), row.end(), result.begin() + static_cast<std::ptrdiff_t>(r * nq));
        }
    });
    return result;
}

}  // namespace velmor
