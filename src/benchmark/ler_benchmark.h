// LERBenchmark: logical error rates under code-capacity noise on nine fixed
// cases, the graph-network-assisted hybrid decoder beside plain blossom.
// Errors come from ChaCha12 with a fixed key, a fresh stream per case, so
// every run samples the same errors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "benchmark/chacha12.h"
#include "benchmark/report_json.h"
#include "core/check_lists.h"

namespace velmor {

enum class LerCodeKind : uint8_t { RotatedSurface = 0, UnrotatedSurface = 1, Toric = 2, Colour = 3 };

struct LerCase {
    const char* name;
    double phys_error;
    uint32_t distance;
    LerCodeKind kind;
    uint32_t shots;
};

// The nine cases, in run order.
const std::array<LerCase, 9>& ler_cases();

// The generator's key: any fixed value serves; the rows depend on it.
inline constexpr std::array<uint8_t, 32> kLerKey{};

struct LerCode {
    CheckLists checks;
    uint64_t n_qubits = 0;
    std::vector<uint8_t> logical_mask;  // one byte per qubit
};

LerCode build_rotated_surface_code(uint32_t d);
LerCode build_unrotated_surface_code(uint32_t d);
LerCode build_toric_code(uint32_t d);
LerCode build_colour_code();
LerCode build_ler_code(LerCodeKind kind, uint32_t d);

// floor(p * 2^64), saturating.
uint64_t ler_threshold(double phys_error);
// One shot's errors: qubit q in error when a draw is below the threshold.
// p = 0 draws nothing and sets nothing; p = 1 sets every qubit without draws.
void sample_ler_errors(ChaCha12& rng, double phys_error, std::span<uint8_t> error);
// The XOR of the check's error bits, per check.
void ler_syndrome(const CheckLists& checks, std::span<const uint8_t> error, std::span<uint8_t> syndrome);
// An odd number of positions below min(|correction|, n, |mask|) where the
// mask is set and the correction differs from the error.
bool is_logical_flip(std::span<const uint8_t> correction, std::span<const uint8_t> error,
                     std::span<const uint8_t> mask, uint64_t n_qubits);

struct LerRow {
    std::string name;
    uint32_t distance = 0;
    double phys_error = 0.0;
    uint32_t shots = 0;
    double velmor_ler = 0.0;
    double blossom_ler = 0.0;
    uint64_t velmor_errors = 0;
    uint64_t blossom_errors = 0;
    std::string noise_model = "code_capacity";
};

// Logical errors of one decoder over the case's shots (a fresh generator, so
// every decoder sees the same errors).
using LerDecode = std::function<std::vector<uint8_t>(std::span<const uint8_t> syndrome)>;
uint64_t count_logical_errors(const LerCase& c, const LerCode& code, const LerDecode& decode);
uint64_t count_blossom_logical_errors(const LerCase& c, const LerCode& code);
// The hybrid decoder (hidden size 16, 2 layers), its network first trained on
// belief-propagation labels when the case has noise.
uint64_t count_hybrid_logical_errors(const LerCase& c, const LerCode& code);

inline constexpr uint64_t kLerHiddenSize = 16;
inline constexpr uint64_t kLerLayers = 2;
inline constexpr uint64_t kLerTrainSamples = 500;
inline constexpr uint64_t kLerTrainEpochs = 3;
inline constexpr uint64_t kLerBpIterations = 20;

LerRow run_ler_case(const LerCase& c);
std::vector<LerRow> run_ler_suite();

ReportJson ler_row_json(const LerRow& row);
// The rows as one array, in case order.
ReportJson ler_rows_json(const std::vector<LerRow>& rows);

}  // namespace velmor
