/*
 * Validates check lists and settles the qubit count for graph builds; qubit_count does the same
 * counting with no validation at all.
 */
#include "core/check_lists.h"

#include <algorithm>
#include <string>

namespace velmor {

// A given count wins unchecked. Indices are widened to 64 bits before adding one, so UINT32_MAX +
// 1 does not wrap.
uint64_t qubit_count(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    if (n_qubits) return *n_qubits;
    uint64_t largest_plus_one = 0;
    for (const auto& c : checks)
        for (uint32_t q : c) largest_plus_one = std::max<uint64_t>(largest_plus_one, uint64_t{q} + 1);
    return std::max<uint64_t>(largest_plus_one, 1);
}

Status validate_checks_non_empty(const CheckLists& checks) {
    if (checks.empty()) return fail("check_to_qubits must be non-empty");
    for (const auto& c : checks)
        if (c.empty()) return fail("All checks must be non-empty");
    return {};
}

Result<uint64_t> validate_check_lists(const CheckLists& checks, std::optional<uint64_t> n_qubits) {
    if (auto s = validate_checks_non_empty(checks); !s) return Failure{s.error()};
    uint32_t largest = 0;
    for (const auto& c : checks)
        for (uint32_t q : c) {
            // Rejecting UINT32_MAX keeps largest + 1 within the 32-bit index range.
            if (q == UINT32_MAX) return fail("Invalid qubit index (u32::MAX)");
            largest = std::max(largest, q);
        }
    if (n_qubits) {
        // Every index must be below the given count, e.g. index 7 needs n_qubits of at least 8.
        if (*n_qubits <= largest)
            return fail("Qubit index " + std::to_string(largest) + " >= n_qubits " + std::to_string(*n_qubits));
        return *n_qubits;
    }
    return uint64_t{largest} + 1;
}

}  // namespace velmor
