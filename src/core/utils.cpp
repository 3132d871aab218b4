/*
 * Derives data from check lists, each a list of qubit indices: the pairs of neighbouring entries,
 * a dense row-major 0/1 parity-check matrix, a heuristic distance estimate, and one step of
 * detector differences between syndrome rounds. The matrix is built in two steps.
 * parity_check_shape computes the shape with overflow checks, and fill_parity_check_matrix writes
 * into a zeroed buffer of exactly shape.bytes bytes. parity_check_matrix runs both steps.
 * detector_difference_step keeps no state of its own: the caller passes the same prev buffer from
 * one round to the next.
 */
#include "core/utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/checked.h"
#include "common/fmt.h"

namespace velmor {

std::vector<std::pair<uint32_t, uint32_t>> check_to_edges(const CheckLists& checks) {
    size_t total = 0;
    // Counts the pairs first so that reserve is exact. An empty or one-entry check adds nothing,
    // and the guard stops c.size() - 1 from wrapping on an empty check.
    for (const auto& c : checks) total += c.size() > 1 ? c.size() - 1 : 0;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    edges.reserve(total);
    for (const auto& c : checks)
        for (size_t j = 0; j + 1 < c.size(); ++j) edges.emplace_back(c[j], c[j + 1]);
    return edges;
}

std::string parity_check_too_large_message(uint64_t rows, uint64_t cols) {
    return format_message("parity-check matrix of shape ({}, {}) is too large to allocate",
                          {std::to_string(rows), std::to_string(cols)});
}

Result<ParityCheckShape> parity_check_shape(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    const uint64_t rows = checks.size();
    const uint64_t cols = qubit_count(checks, n_qubits);
    // NumPy sizes are signed: each dimension and the byte count must fit.
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    // An empty result means rows * cols overflowed uint64. For example, rows 2 and cols 2^62 give
    // 2^63, which exceeds kMax. Rows 0 with cols UINT64_MAX give 0 bytes but still fail on cols.
    auto bytes = checked_mul(rows, cols);
    if (rows > kMax || cols > kMax || !bytes || *bytes > kMax)
        return fail(parity_check_too_large_message(rows, cols));
    return ParityCheckShape{rows, cols, *bytes};
}

void fill_parity_check_matrix(const CheckLists& checks, const ParityCheckShape& shape, uint8_t* zeroed) {
    for (size_t c = 0; c < checks.size(); ++c) {
        // The row offset c * cols cannot overflow, because the shape check bounded rows * cols.
        // Entries are set rather than toggled, so an index repeated within a check still reads 1.
        uint8_t* row = zeroed + c * shape.cols;
        for (uint32_t q : checks[c])
            if (q < shape.cols) row[q] = 1;
    }
}

Result<std::vector<uint8_t>> parity_check_matrix(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    auto shape = parity_check_shape(checks, n_qubits);
    if (!shape) return Failure{shape.error()};
    // The guard runs before the cast on the next line, which would truncate bytes wherever size_t
    // is narrower than 64 bits.
    if (shape->bytes > std::vector<uint8_t>().max_size()) throw std::bad_alloc();
    std::vector<uint8_t> h(static_cast<size_t>(shape->bytes), 0);
    fill_parity_check_matrix(checks, *shape, h.data());
    return h;
}

uint64_t estimate_distance(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    if (checks.empty()) return 0;
    const uint64_t n = qubit_count(checks, n_qubits);
    if (n == 0) return 0;
    const uint64_t n_checks = checks.size();

    // A chain needs at least two checks, each with exactly two entries.
    bool all_pairs = n_checks >= 2;
    for (const auto& c : checks) all_pairs = all_pairs && c.size() == 2;
    // The chain condition n == n_checks + 1 is tested before counting, so the
    // degree table is sized by the input, never by a caller's n_qubits.
    if (all_pairs && n == n_checks + 1) {
        std::vector<uint32_t> degree(static_cast<size_t>(n), 0);
        bool max_two = true;
        for (const auto& c : checks)
            for (uint32_t q : c)
                if (q < n && ++degree[q] > 2) max_two = false;
        if (max_two) return n;
    }

    // If 2 * n_checks overflows, it saturates, so that input always takes the square-root rule.
    const uint64_t twice = checked_mul<uint64_t>(2, n_checks).value_or(UINT64_MAX);
    // Example: n 5 with 3 checks gives 5 <= 6, so the result is ceil(sqrt 5) = 3. n is at least 1
    // here, so the result is at least 1.
    if (n_checks == 1 || n <= twice) {
        double r = std::ceil(std::sqrt(static_cast<double>(n)));
        return std::max<uint64_t>(1, static_cast<uint64_t>(r));
    }

    // Gap rule.  (index, check) pairs sorted by index keep each index's checks
    // in ascending order, repeats within a check included.
    std::vector<std::pair<uint32_t, uint64_t>> seen;
    size_t total = 0;
    for (const auto& c : checks) total += c.size();
    seen.reserve(total);
    for (uint64_t ci = 0; ci < n_checks; ++ci)
        for (uint32_t q : checks[ci]) seen.emplace_back(q, ci);
    // Pairs sort by index and then by check number, so each index's checks come out ascending.
    std::sort(seen.begin(), seen.end());
    std::vector<uint64_t> gaps;
    for (size_t i = 0; i < seen.size();) {
        size_t j = i;
        while (j < seen.size() && seen[j].first == seen[i].first) ++j;
        // The run [i, j) holds every occurrence of one index. Only indices seen exactly twice, in
        // two different checks, give a gap, and it is positive. An index listed twice in one check
        // gives equal check numbers and is skipped.
        if (j - i == 2 && seen[i].second != seen[i + 1].second) gaps.push_back(seen[i + 1].second - seen[i].second);
        i = j;
    }
    // Sorting puts equal gaps next to each other and in ascending order, so the strict test below
    // lets the smallest of the equally frequent gaps win.
    std::sort(gaps.begin(), gaps.end());
    uint64_t best_gap = 0;
    size_t best_count = 0;
    for (size_t i = 0; i < gaps.size();) {
        size_t j = i;
        while (j < gaps.size() && gaps[j] == gaps[i]) ++j;
        if (j - i > best_count) {  // strict: an equally frequent larger gap loses
            best_count = j - i;
            best_gap = gaps[i];
        }
        i = j;
    }
    // A gap counts only if it occurs at least three times; otherwise the estimate is 1.
    return best_count > 2 ? best_gap : 1;
}

void detector_difference_step(std::span<const uint8_t> round, uint8_t* prev, uint8_t* row, size_t L) {
    // Bytes of round beyond L are ignored.
    const size_t m = std::min(round.size(), L);
    for (size_t j = 0; j < m; ++j) {
        const uint8_t s = round[j];
        // Only the low bit is used. For example, s = 3 with prev 0 gives 1.
        row[j] = static_cast<uint8_t>((s ^ prev[j]) & 1);
        prev[j] = static_cast<uint8_t>(s & 1);
    }
    // When the round is shorter than L, the rest of the row is zeroed. The same tail of prev is
    // zeroed too, so the next round compares its bytes there against 0.
    if (m < L) {
        std::memset(row + m, 0, L - m);
        std::memset(prev + m, 0, L - m);
    }
}

}  // namespace velmor
