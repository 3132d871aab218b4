// Readers of tool arguments with the system's limits, the decoder-family
// normaliser, the belief-propagation options and the per-decoder time budget.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bp/bp_osd.h"
#include "common/result.h"
#include "core/check_lists.h"
#include "server/json_reader.h"
#include "server/warmup.h"

namespace velmor::server {

inline constexpr uint64_t kMaxChecks = 1000000;
inline constexpr uint64_t kMaxEdges = 10000000;
inline constexpr uint64_t kMaxQubits = 1000000;
inline constexpr uint64_t kMaxBatchSize = 1000000;
inline constexpr uint64_t kMaxSamples = 1000000;
inline constexpr uint64_t kDefaultSamples = 1000;
// The dense GF(2) matrix of an OSD elimination (one bit per check and qubit).
inline constexpr uint64_t kMaxOsdMatrixBytes = uint64_t{1} << 28;

// Every key reads as absent unless `arguments` is an object.
const Json* find_arg(const Json& arguments, std::string_view key);

// Also refuses, when `n_qubits` gives no count, a largest index whose count
// (index + 1) exceeds kMaxQubits.
Result<CheckLists> read_check_to_qubits_arg(std::string_view prefix, const Json& arguments);
Result<std::optional<uint64_t>> read_n_qubits_arg(std::string_view prefix, const Json& arguments);
// Largest index + 1, or 1 when the checks hold no index.
uint64_t default_n_qubits(const CheckLists& checks);
Result<std::vector<uint8_t>> read_syndrome_arg(std::string_view prefix, const Json& arguments, uint64_t n_checks);
Result<uint64_t> read_batch_size_arg(std::string_view prefix, const Json& arguments);
Result<uint64_t> read_n_samples_arg(std::string_view prefix, const Json& arguments);

// An array of integers 0..255, or nothing.
std::optional<std::vector<uint8_t>> read_byte_list(const Json& value);
// `syndromes_flat` as a byte list ("Missing or invalid syndromes_flat").
Result<std::vector<uint8_t>> read_syndromes_flat_arg(const Json& arguments);
// The product and length checks of the batch tools.
Status check_flat_length(uint64_t flat_len, uint64_t batch_size, uint64_t n_checks);
// The binary check of batch_decode (the largest byte is reported).
Status check_flat_binary(const std::vector<uint8_t>& flat);

// The accepted family names, in the order the refusal message lists them.
inline constexpr std::array<std::string_view, 18> kDecoderFamilies = {
    "unionfind",     "fastunionfind", "blossom",          "sparseblossom",   "bposd",
    "cascade",       "hybrid",        "lookuptable",      "slidingwindow",   "streaming",
    "auto",          "batchdecoder",  "cpubatchdecoder",  "cudabatchdecoder", "openclbatchdecoder",
    "neuralpredecoder", "gnnpredecoder", "beliefmatching"};

// `decoder_type` when it is a string, else the tool's default.
std::string decoder_type_arg(const Json& arguments, std::string_view default_family);
// Trim, lower-case, "-" to "_", then one of kDecoderFamilies.
Result<std::string> normalize_decoder_type(std::string_view text);

struct BpOptions {
    uint64_t osd_order = 0;
    BpMethod bp_method = BpMethod::exact;
};
Result<BpOptions> read_bp_options_arg(const Json& arguments, uint64_t default_osd_order);

// Refuses a BP-OSD decoder whose elimination matrix would exceed
// kMaxOsdMatrixBytes, before anything is built.
Status check_osd_matrix_size(const CheckLists& checks, std::optional<uint64_t> n_qubits);

// Some qubit index occurs three or more times over all checks.
bool has_hyperedges(const CheckLists& checks);

// Whole seconds a caller waits for one decode by the named decoder; the
// sparse blossom budget depends on the table's warm-up state.
uint64_t tier_timeout_budget(std::string_view display_name, WarmupTable& table);
uint64_t tier_timeout_budget(std::string_view display_name);  // the process-wide table

}  // namespace velmor::server
