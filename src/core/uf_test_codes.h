// Small codes and helpers shared by the union-find unit tests (header only,
// not part of the library).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/check_lists.h"

namespace velmor::testing {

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

// Distance-d repetition code: checks [i, i+1], qubits 0..d-1.
inline CheckLists repetition_code(uint32_t d) {
    CheckLists c;
    for (uint32_t i = 0; i + 1 < d; ++i) c.push_back({i, i + 1});
    return c;
}

// One check type of a distance-d planar surface code as a matching graph:
// a (d - 1) x d grid of checks, horizontal qubits between neighbours in a row
// (the end ones to the boundary) and vertical qubits between rows.
inline CheckLists planar_code(uint32_t d) {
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

}  // namespace velmor::testing
