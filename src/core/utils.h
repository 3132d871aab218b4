// Code utilities: parity-check matrix, neighbour edge list, a distance
// heuristic and detector differences over rounds of syndromes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"

namespace velmor {

// ---- edges ---------------------------------------------------------------

// Every pair of neighbouring entries (q[j], q[j+1]) of every check, in order;
// nothing sorted or deduplicated.
std::vector<std::pair<uint32_t, uint32_t>> check_to_edges(const CheckLists& checks);

// ---- parity-check matrix ---------------------------------------------------

struct ParityCheckShape {
    uint64_t rows;   // n_checks
    uint64_t cols;   // n_qubits
    uint64_t bytes;  // rows * cols
};

// Shape of H.  cols is the given n_qubits, or 1 + the largest index (1 when
// no check holds an index).  Fails with parity_check_too_large_message when a
// dimension or rows * cols does not fit a signed 64-bit size: such a matrix
// can never be allocated (MemoryError in Python).
Result<ParityCheckShape> parity_check_shape(const CheckLists& checks, std::optional<uint64_t> n_qubits);
std::string parity_check_too_large_message(uint64_t rows, uint64_t cols);

// Sets H[c][q] = 1 for each listed q < cols into a zero-filled row-major
// buffer of shape.bytes bytes (indices at or above cols are ignored).
void fill_parity_check_matrix(const CheckLists& checks, const ParityCheckShape& shape, uint8_t* zeroed);

// Both steps into a new buffer; throws std::bad_alloc when it cannot be had.
Result<std::vector<uint8_t>> parity_check_matrix(const CheckLists& checks, std::optional<uint64_t> n_qubits);

// ---- distance heuristic -----------------------------------------------------

// Chain test, square-root rule, then the most frequent check-position gap of
// indices seen exactly twice (ties go to the smallest gap).  Never fails and
// allocates only in proportion to the check lists.
uint64_t estimate_distance(const CheckLists& checks, std::optional<uint64_t> n_qubits);

// ---- detector differences --------------------------------------------------

// Row r is (round r XOR round r-1) & 1 over the first round's length L:
// bytes beyond L are ignored and missing bytes read 0 (in this row and as
// the previous round of the next).  Rounds: any range whose elements are
// contiguous byte ranges (vectors, spans, strings of uint8_t, ...).
template <class Rounds>
std::vector<std::vector<uint8_t>> compute_detector_differences(const Rounds& rounds);

// The same rows packed row-major into `out` (resized to rows * L); returns L.
template <class Rounds>
size_t compute_detector_differences_flat(const Rounds& rounds, std::vector<uint8_t>& out);

// One step, for callers that keep their own previous round: writes the row
// for `round` into row[0..L) and updates prev[0..L).
void detector_difference_step(std::span<const uint8_t> round, uint8_t* prev, uint8_t* row, size_t L);

template <class Rounds>
std::vector<std::vector<uint8_t>> compute_detector_differences(const Rounds& rounds) {
    std::vector<std::vector<uint8_t>> out;
    auto it = std::begin(rounds), end = std::end(rounds);
    if (it == end) return out;
    const size_t L = std::size(*it);
    if constexpr (requires { std::size(rounds); }) out.reserve(std::size(rounds));
    std::vector<uint8_t> prev(L, 0);
    for (; it != end; ++it) {
        const auto& r = *it;
        static_assert(sizeof(*std::data(r)) == 1, "rounds must hold bytes");
        std::vector<uint8_t> row(L);
        detector_difference_step(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(std::data(r)), std::size(r)),
                                 prev.data(), row.data(), L);
        out.push_back(std::move(row));
    }
    return out;
}

template <class Rounds>
size_t compute_detector_differences_flat(const Rounds& rounds, std::vector<uint8_t>& out) {
    out.clear();
    auto it = std::begin(rounds), end = std::end(rounds);
    if (it == end) return 0;
    const size_t L = std::size(*it);
    std::vector<uint8_t> prev(L, 0);
    for (; it != end; ++it) {
        const auto& r = *it;
        static_assert(sizeof(*std::data(r)) == 1, "rounds must hold bytes");
        size_t at = out.size();
        out.resize(at + L);
        detector_difference_step(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(std::data(r)), std::size(r)),
                                 prev.data(), out.data() + at, L);
    }
    return L;
}

}  // namespace velmor
