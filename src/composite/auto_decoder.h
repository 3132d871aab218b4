// The automatic decoder: a backend chosen once, by a fixed rule, from the
// code's size, an expected distance, the noise rate, the expected batch size
// and whether the code is a qLDPC code; every decode is forwarded to that
// backend's own single-shot and batch operations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "bp/bp_osd.h"
#include "bp/lookup_table.h"
#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoding_graph.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"

namespace velmor {

struct AutoBackend {
    // FastUnionFind and CPUBatch decode alike (a union-find graph with
    // fast_decode / fast_batch_decode); they differ in name and in the rule
    // that picks them.
    enum class Kind { FastUnionFind, Blossom, SparseBlossom, BpOsd, LookupTable, CPUBatch };
    Kind kind = Kind::FastUnionFind;
    std::variant<DecodingGraph, BlossomDecoder, SparseBlossomDecoder, BpOsdCore, LookupTableCore> decoder;
};

// "FastUnionFind", "Blossom", "SparseBlossom", "BP-OSD", "LookupTable", "CPUBatch".
std::string_view auto_backend_name(AutoBackend::Kind kind);

struct AutoDecoderCore {
    AutoBackend backend;
    uint64_t distance = 0;
    uint64_t n_checks = 0;  // number of check lists
    uint64_t n_qubits = 0;  // given, else largest index + 1, else 1
    bool is_qldpc = false;

    std::string_view backend_name() const { return auto_backend_name(backend.kind); }
};

// The rule, first match wins:
//   is_qldpc -> BP-OSD (exact, OSD-0, error rate max(noise_rate, 1e-6); NaN -> 1e-6);
//   batch_size > 1024 -> CPUBatch; if union-find refuses the code: its
//     message when distance <= 12, else SparseBlossom;
//   distance <= 3 and n_qubits <= 16 -> LookupTable (empty table), else
//     FastUnionFind when the table's build fails, else that failure;
//   distance <= 5 and noise_rate < 0.05 -> Blossom;
//   distance <= 12 -> FastUnionFind (or its failure);
//   otherwise SparseBlossom.
// Only the union-find, lookup-table and BP-OSD builds can fail; the
// matching builds refuse only a code without checks, which throws
// std::runtime_error.
Result<AutoDecoderCore> build_auto_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                           uint64_t distance, uint64_t batch_size, double noise_rate,
                                           bool is_qldpc);

// The message of a syndrome whose length is not n_checks.
std::string auto_length_message(uint64_t length, uint64_t n_checks);

// The backend's correction.  Every kind needs exactly n_checks bytes and
// fails with auto_length_message otherwise.
Result<std::vector<uint8_t>> auto_decode(const AutoDecoderCore& core, std::span<const uint8_t> syndrome);

// The backend's batch of shots x n_qubits bytes (rows of n_checks bytes in,
// one after another).  A code with n_qubits 0 gives an empty result without
// calling the backend.  Throws std::invalid_argument when `syndromes` holds
// fewer than shots x n_checks bytes.
std::vector<uint8_t> auto_decode_batch(const AutoDecoderCore& core, std::span<const uint8_t> syndromes,
                                       uint64_t shots);

// Rows of `stride` bytes whose first n_checks bytes are the syndrome: decoded
// in place when stride == n_checks, else from one compact copy.  Throws
// std::invalid_argument when stride < n_checks or the buffer is short.
std::vector<uint8_t> auto_decode_batch_strided(const AutoDecoderCore& core, std::span<const uint8_t> data,
                                               uint64_t rows, uint64_t stride);

inline constexpr uint64_t kAutoStrideAlign = 64;

// The strided batch's checks on a (rows, width) array at `address`, in order:
// "stride {} must equal the array's row width {}", "stride {} is smaller than
// n_checks {}", then with require_alignment the base and stride alignment
// messages.  Returns the stride to decode with.
Result<uint64_t> auto_strided_contract(uint64_t rows, uint64_t width, std::optional<uint64_t> stride,
                                       uint64_t n_checks, uintptr_t address, bool require_alignment);

}  // namespace velmor
