// Check lists of small standard codes, for tests and examples.  Every
// generator is a pure function of its arguments; all indices are 32-bit, and
// arguments whose qubit count would not fit 32 bits are refused rather than
// wrapped.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "core/check_lists.h"

namespace velmor {

struct GeneratedCode {
    CheckLists checks;
    uint32_t n_qubits = 0;
};

// Chain [i, i+1] on d qubits; d = 0 and 1 give no checks.
Result<GeneratedCode> generate_repetition_code_checks(uint32_t distance);
// Cycle [i, (i+1) mod n] on n = d*d qubits; d = 1 gives [0, 0].
Result<GeneratedCode> generate_ring_code_checks(uint32_t distance);
// Torus of d*d qubits: plaquettes by top-left corner, then again by
// bottom-right corner (2*d*d checks of weight 4).
Result<GeneratedCode> generate_surface_code_checks(uint32_t distance);
// The surface code's first family, emitted twice.
Result<GeneratedCode> generate_toy_code_checks(uint32_t distance);
// `rounds` disjoint copies of the surface code, copy t shifted by t*d*d.
Result<GeneratedCode> generate_space_time_surface_code_checks(uint32_t distance, uint32_t rounds);
// Weight-4 checks on a triangle of d*(d+1)/2 qubits numbered row by row.
Result<GeneratedCode> generate_triangular_color_code_4_8_8_checks(uint32_t distance);
// Check i = sorted distinct {(i + 3j) mod N : j < degree}, for i < N.
Result<GeneratedCode> generate_biconnected_qldpc_checks(uint32_t n_qubits, uint32_t degree);

// Argument errors (ValueError in Python), checked before anything is built.
inline constexpr const char* kSurfaceDistanceError = "distance must be >= 2";
inline constexpr const char* kSpaceTimeArgsError = "distance must be >= 2 and rounds must be > 0";
inline constexpr const char* kColorCodeDistanceError = "distance must be odd and >= 3 for triangular color code";
inline constexpr const char* kQldpcArgsError = "n_qubits must be >= 4 and degree must be >= 2";

}  // namespace velmor
