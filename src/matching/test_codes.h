// Codes and an exact reference decoder for the matching tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <vector>

#include "core/check_lists.h"

namespace velmor::testing {

struct TestCode {
    CheckLists checks;
    uint32_t n_qubits = 0;
};

// Planar surface code, one check type: d rows of d - 1 checks; each row has d
// horizontal qubits (the two outer ones on the boundary), and d - 1 vertical
// qubits join neighbouring rows.  Distance d, d^2 + (d-1)^2 qubits.
inline TestCode planar_code(uint32_t d) {
    TestCode code;
    const uint32_t cols = d - 1;
    code.n_qubits = d * d + (d - 1) * (d - 1);
    auto h = [&](uint32_t r, uint32_t j) { return r * d + j; };
    auto v = [&](uint32_t r, uint32_t c) { return d * d + r * cols + c; };
    for (uint32_t r = 0; r < d; ++r)
        for (uint32_t c = 0; c < cols; ++c) {
            Check check{h(r, c), h(r, c + 1)};
            if (r > 0) check.push_back(v(r - 1, c));
            if (r + 1 < d) check.push_back(v(r, c));
            std::sort(check.begin(), check.end());
            code.checks.push_back(check);
        }
    return code;
}

// Chain [i, i+1] on d qubits (boundary at both ends).
inline TestCode repetition_code(uint32_t d) {
    TestCode code;
    code.n_qubits = d;
    for (uint32_t i = 0; i + 1 < d; ++i) code.checks.push_back({i, i + 1});
    return code;
}

// Cycle [i, (i+1) mod d]: no boundary.
inline TestCode ring_code(uint32_t d) {
    TestCode code;
    code.n_qubits = d;
    for (uint32_t i = 0; i < d; ++i) code.checks.push_back({i, (i + 1) % d});
    return code;
}

inline std::vector<uint8_t> syndrome_of(const CheckLists& checks, const std::vector<uint8_t>& error) {
    std::vector<uint8_t> s(checks.size(), 0);
    for (size_t c = 0; c < checks.size(); ++c)
        for (uint32_t q : checks[c])
            if (q < error.size()) s[c] ^= error[q] & 1;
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
