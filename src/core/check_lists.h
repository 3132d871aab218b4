// Check lists: for each parity check, the data-qubit indices it touches, in
// the caller's order (repeats kept).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"

namespace velmor {

using Check = std::vector<uint32_t>;
using CheckLists = std::vector<Check>;

// Validation shared by every union-find graph build, first failing rule wins:
// "check_to_qubits must be non-empty", "All checks must be non-empty",
// "Invalid qubit index (u32::MAX)", "Qubit index {} >= n_qubits {}".
// Returns the settled qubit count (given, or largest index + 1).
Result<uint64_t> validate_check_lists(const CheckLists& checks, std::optional<uint64_t> n_qubits);

// The number of qubits: the given count, else the largest index plus one
// (1 when no check lists a qubit).  No validation.
uint64_t qubit_count(const CheckLists& checks, std::optional<uint64_t> n_qubits);

// Steps 1 and 2 of the validation alone (the decoder builders repeat them).
Status validate_checks_non_empty(const CheckLists& checks);

}  // namespace velmor
