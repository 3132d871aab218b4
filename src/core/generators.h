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

// Python docstrings (text signature, "--" line, blank line, documentation).
inline constexpr const char* kDocPyGenerateRepetitionCodeChecks =
    "py_generate_repetition_code_checks(distance)\n--\n\n"
    "Generate a repetition/chain code for testing (Python-exposed).\n\n"
    "Returns (checks, n_qubits): checks [i, i + 1] for i < distance - 1 on distance qubits.";
inline constexpr const char* kDocPyGenerateRingCodeChecks =
    "py_generate_ring_code_checks(distance)\n--\n\n"
    "Generate a simple ring code for testing (Python-exposed).\n\n"
    "Returns (checks, n_qubits): a cycle of distance * distance qubits, check i = [i, (i + 1) mod n].";
inline constexpr const char* kDocPyGenerateSurfaceCodeChecks =
    "py_generate_surface_code_checks(distance)\n--\n\n"
    "Generate surface code checks (Python-exposed): distance * distance data qubits on a\n"
    "periodic square grid and 2 * distance * distance four-body checks; every index lies in\n"
    "0 .. distance * distance - 1. Returns (checks, n_qubits).\n\n"
    "Raises ValueError when distance < 2.";
inline constexpr const char* kDocPyGenerateToyCodeChecks =
    "py_generate_toy_code_checks(distance)\n--\n\n"
    "Generate a toy code (not a proper quantum code) for backward compatibility.\n\n"
    "Kept for reference; prefer py_generate_surface_code_checks. Returns (checks, n_qubits).";
inline constexpr const char* kDocPyGenerateSpaceTimeSurfaceCodeChecks =
    "py_generate_space_time_surface_code_checks(distance, rounds)\n--\n\n"
    "Python wrapper for space-time surface code checks (T5-05).\n\n"
    "One disjoint copy of the surface code per round, on rounds * distance * distance qubits.\n"
    "Returns (checks, n_qubits). Raises ValueError when distance < 2 or rounds == 0.";
inline constexpr const char* kDocPyGenerateTriangularColorCode488Checks =
    "py_generate_triangular_color_code_4_8_8_checks(distance)\n--\n\n"
    "Python wrapper for 4.8.8 triangular color code (T5-05).\n\n"
    "Weight-4 checks on distance * (distance + 1) / 2 qubits. Returns (checks, n_qubits).\n"
    "Raises ValueError unless distance is odd and >= 3.";
inline constexpr const char* kDocPyGenerateBiconnectedQldpcChecks =
    "py_generate_biconnected_qldpc_checks(n_qubits, degree)\n--\n\n"
    "Python wrapper for biconnected qLDPC checks (T5-05).\n\n"
    "Check i holds the distinct values (i + 3j) mod n_qubits for j < degree, sorted.\n"
    "Returns (checks, n_qubits). Raises ValueError unless n_qubits >= 4 and degree >= 2.";

}  // namespace velmor
