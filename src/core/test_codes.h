// Small codes, syndromes and an exact reference decoder shared by the unit
// tests and benchmarks (header only, not part of any library).
//
// The `*_checks` builders return bare check lists; the `*_code` builders
// return a TestCode that also carries the qubit count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <vector>

#include "core/check_lists.h"

namespace velmor::testing {

struct TestCode {
    CheckLists checks;
    uint32_t n_qubits = 0;
};

// Distance-d repetition code: checks [i, i+1], qubits 0..d-1 (boundary at
// both ends).
inline CheckLists repetition_checks(uint32_t d) {
    CheckLists c;
    for (uint32_t i = 0; i + 1 < d; ++i) c.push_back({i, i + 1});
    return c;
}

inline TestCode repetition_code(uint32_t d) { return {repetition_checks(d), d}; }

// One check type of a distance-d planar surface code as a matching graph:
// d rows of d - 1 checks; each row has d horizontal qubits (the two outer
// ones on the boundary), and d - 1 vertical qubits join neighbouring rows.
// Horizontal qubit j of row r is r * d + j, vertical qubit c between rows r
// and r + 1 is d * d + r * (d - 1) + c; every check lists its qubits in
// increasing order.  d^2 + (d-1)^2 qubits.
inline CheckLists planar_checks(uint32_t d) {
    const uint32_t rows = d, cols = d - 1;
    CheckLists c(rows * cols);
    uint32_t q = 0;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t k = 0; k <= cols; ++k, ++q) {
            if (k > 0) c[r * cols + k - 1].push_back(q);
            if (k < cols) c[r * cols + k].push_back(q);
        }
    for (uint32_t r = 0; r + 1 < rows; ++r)
        for (uint32_t k = 0; k < cols; ++k, ++q) {
            c[r * cols + k].push_back(q);
            c[(r + 1) * cols + k].push_back(q);
        }
    return c;
}

inline TestCode planar_code(uint32_t d) { return {planar_checks(d), d * d + (d - 1) * (d - 1)}; }

// Cycle with no boundary, check i = [i, (i+1) mod d]: qubit i joins checks
// i - 1 and i.
inline TestCode ring_code(uint32_t d) {
    TestCode code;
    code.n_qubits = d;
    for (uint32_t i = 0; i < d; ++i) code.checks.push_back({i, (i + 1) % d});
    return code;
}

// The same cycle numbered the other way round: qubit i joins checks i and
// (i+1) mod d, so check i = [i-1, i] (check 0 lists qubit 0 before d - 1).
inline CheckLists ring_checks_qubit_forward(uint32_t d) {
    CheckLists c(d);
    for (uint32_t i = 0; i < d; ++i) {
        c[i].push_back(i);
        c[(i + 1) % d].push_back(i);
    }
    return c;
}

// L x L torus: checks on vertices, one qubit per lattice edge, no boundary.
inline CheckLists toric_checks(uint32_t L) {
    CheckLists c(L * L);
    uint32_t q = 0;
    for (uint32_t r = 0; r < L; ++r)
        for (uint32_t k = 0; k < L; ++k) {
            c[r * L + k].push_back(q);
            c[r * L + (k + 1) % L].push_back(q++);
            c[r * L + k].push_back(q);
            c[((r + 1) % L) * L + k].push_back(q++);
        }
    return c;
}

// Planar layers stacked in time, each check joined to itself in the next
// layer and (as hook errors do) to its right neighbour there: the shape of a
// circuit-level detector graph.
inline CheckLists layered_planar_checks(uint32_t d, uint32_t layers) {
    const CheckLists layer = planar_checks(d);
    const uint32_t m = static_cast<uint32_t>(layer.size());
    uint32_t per_layer = 0;
    for (const auto& c : layer)
        for (uint32_t q : c) per_layer = std::max(per_layer, q + 1);
    CheckLists c(m * layers);
    uint32_t q = 0;
    for (uint32_t t = 0; t < layers; ++t) {
        for (uint32_t i = 0; i < m; ++i)
            for (uint32_t lq : layer[i]) c[t * m + i].push_back(q + lq);
        q += per_layer;
        if (t + 1 == layers) break;
        for (uint32_t i = 0; i < m; ++i) {
            c[t * m + i].push_back(q);
            c[(t + 1) * m + i].push_back(q++);
            if (i + 1 < m) {
                c[t * m + i].push_back(q);
                c[(t + 1) * m + i + 1].push_back(q++);
            }
        }
    }
    return c;
}

// Random check lists where each qubit lies in 0, 1 or 2 checks (sometimes
// twice in one check, giving a self-loop), or, with `max_degree` > 2, in up
// to that many checks (hyperedges).  Every check is non-empty.
inline CheckLists random_code(std::mt19937_64& rng, uint32_t max_checks, uint32_t max_qubits,
                              uint32_t max_degree = 2) {
    const uint32_t n_checks = 1 + rng() % max_checks;
    const uint32_t n_qubits = 1 + rng() % max_qubits;
    CheckLists checks(n_checks);
    for (uint32_t q = 0; q < n_qubits; ++q) {
        const uint32_t roll = rng() % 16;
        if (roll == 0) continue;  // a qubit in no check
        uint32_t degree = roll < 6 ? 1 : 2;
        if (max_degree > 2 && roll >= 13) degree = 3 + rng() % (max_degree - 2);
        const uint32_t first = rng() % n_checks;
        checks[first].push_back(q);
        for (uint32_t k = 1; k < degree; ++k) {
            const uint32_t c = rng() % 10 == 0 ? first : static_cast<uint32_t>(rng() % n_checks);
            checks[c].push_back(q);
        }
    }
    uint32_t next = n_qubits;
    for (auto& c : checks)
        if (c.empty()) c.push_back(next++);
    return checks;
}

inline std::vector<uint8_t> random_syndrome(std::mt19937_64& rng, size_t n, uint32_t percent_ones = 30) {
    std::vector<uint8_t> s(n);
    for (auto& b : s) b = rng() % 100 < percent_ones;
    return s;
}

inline std::vector<double> random_weights(std::mt19937_64& rng, uint64_t n) {
    std::vector<double> w(n);
    std::uniform_real_distribution<double> d(0.05, 5.0);
    for (auto& x : w) x = d(rng);
    return w;
}

// The syndrome a correction produces (bit per check).
inline std::vector<uint8_t> syndrome_of(const CheckLists& checks, const std::vector<uint8_t>& correction) {
    std::vector<uint8_t> s(checks.size(), 0);
    for (size_t i = 0; i < checks.size(); ++i)
        for (uint32_t q : checks[i])
            if (q < correction.size()) s[i] ^= correction[q] & 1;
    return s;
}

inline double correction_weight(const std::vector<uint8_t>& correction, const std::vector<double>& weights) {
    double w = 0;
    for (size_t q = 0; q < correction.size(); ++q)
        if (correction[q]) w += weights[q];
    return w;
}

// Exact minimum weight of a correction for a code whose qubits lie in at most
// two checks (non-negative weights): shortest paths between defects and to
// the boundary, then the best pairing over all subsets (up to ~16 defects).
inline double exact_min_weight(const CheckLists& checks, uint32_t n_qubits, const std::vector<double>& weights,
                               const std::vector<uint8_t>& syndrome) {
    const double inf = std::numeric_limits<double>::infinity();
    const size_t nc = checks.size(), boundary = nc;
    std::vector<std::vector<uint32_t>> of(n_qubits);
    for (size_t c = 0; c < nc; ++c)
        for (uint32_t q : checks[c]) of[q].push_back(static_cast<uint32_t>(c));
    std::vector<std::vector<std::pair<size_t, double>>> adj(nc + 1);
    for (uint32_t q = 0; q < n_qubits; ++q) {
        if (of[q].size() == 1) {
            adj[of[q][0]].push_back({boundary, weights[q]});
            adj[boundary].push_back({of[q][0], weights[q]});
        } else if (of[q].size() == 2) {
            adj[of[q][0]].push_back({of[q][1], weights[q]});
            adj[of[q][1]].push_back({of[q][0], weights[q]});
        }
    }
    auto dijkstra = [&](size_t src) {
        std::vector<double> dist(nc + 1, inf);
        using E = std::pair<double, size_t>;
        std::priority_queue<E, std::vector<E>, std::greater<E>> pq;
        dist[src] = 0;
        pq.push({0, src});
        while (!pq.empty()) {
            auto [d, u] = pq.top();
            pq.pop();
            if (d > dist[u]) continue;
            for (auto [v, w] : adj[u])
                if (d + w < dist[v]) dist[v] = d + w, pq.push({d + w, v});
        }
        return dist;
    };
    std::vector<size_t> defects;
    for (size_t c = 0; c < nc; ++c)
        if (syndrome[c] & 1) defects.push_back(c);
    const size_t n = defects.size();
    std::vector<std::vector<double>> dist;
    for (size_t i : defects) dist.push_back(dijkstra(i));
    // Pairing through the boundary node is the sum of the two boundary
    // distances, which the shortest path already includes.
    std::vector<double> best(size_t{1} << n, inf);
    best[0] = 0;
    for (size_t mask = 1; mask < best.size(); ++mask) {
        size_t i = 0;
        while (!(mask >> i & 1)) ++i;
        size_t rest = mask & ~(size_t{1} << i);
        double b = best[rest] + dist[i][boundary];
        for (size_t j = i + 1; j < n; ++j)
            if (rest >> j & 1) b = std::min(b, best[rest & ~(size_t{1} << j)] + dist[i][defects[j]]);
        best[mask] = b;
    }
    return best.back();
}

}  // namespace velmor::testing
