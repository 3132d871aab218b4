// The two-stage decoder of a code whose checks come in two types, X and Z:
// the X part of the syndrome is decoded first, the Z checks that the first
// correction's qubits touch are toggled, the adjusted Z part is decoded, and
// the correction is the XOR of the two.  Each stage is any `Decoder`, chosen
// by a short stage choice such as "blossom" or "bposd:0.01:2".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoder_interface.h"

namespace velmor {

struct StageChoice {
    enum class Kind { Blossom, SparseBlossom, UnionFind, BpOsd };
    Kind kind = Kind::Blossom;
    // BpOsd only.
    double error_rate = 0.05;
    uint64_t osd_order = 0;
    bool operator==(const StageChoice&) const = default;
};

// Lower-cases the text (ASCII) and turns every "-" into "_" (parameters
// included), splits it at ":" into at most three fields and reads the first
// as the stage name: "uf"/"unionfind", "bposd"/"relay"/"bp_osd", "blossom",
// "sparseblossom"/"sparse_blossom".  For BpOsd the second field is the error
// rate (0.05 when absent or unparsable) and the third the OSD order (0 when
// absent, empty, signed other than one leading "+", not all digits, or past
// 64 bits).  Another name fails with "unknown stage decoder: {}. Use blossom,
// sparse_blossom, unionfind, or bposd" (the rewritten first field).
Result<StageChoice> parse_stage_choice(std::string_view text);

// The stage decoder over `checks` (copied) with the full n_qubits.  Fails
// with "UnionFind stage: {}" (the union-find build's message) or with the
// BP-OSD build's message.
Result<std::unique_ptr<Decoder>> build_stage_decoder(const CheckLists& checks, uint64_t n_qubits,
                                                     const StageChoice& choice);

struct TwoStageCore {
    // For each qubit, the positions (within the Z-check list) of the Z checks
    // that contain it, ascending, as one flat list: qubit q's positions are
    // z_positions[z_offsets[q] .. z_offsets[q + 1]).
    std::vector<uint64_t> z_offsets;
    std::vector<uint32_t> z_positions;
    std::unique_ptr<Decoder> x_stage;
    std::unique_ptr<Decoder> z_stage;
    uint64_t n_qubits = 0;
    uint64_t n_x = 0;
    uint64_t n_z = 0;

    uint64_t n_checks() const { return n_x + n_z; }
};

// Construction after argument conversion, in this order: parse both choices
// (the first failure wins), "check_types length {} != check_to_qubits length
// {}", settle n_qubits (given, else largest index + 1, else 1), split the
// checks by type keeping their order ("TwoStageDecoder needs both X and Z
// checks" when either side is empty), then build the X stage and the Z
// stage.  A check type of true means an X check.
Result<TwoStageCore> build_two_stage_decoder(const CheckLists& checks, std::span<const uint8_t> check_types,
                                             std::optional<uint64_t> n_qubits, std::string_view x_choice,
                                             std::string_view z_choice);

// Reusable buffers of the decode: resized and zero-filled per shot, so one
// scratch serves any number of shots and allocates only to grow.
struct TwoStageScratch {
    std::vector<uint8_t> stage1;    // n_qubits
    std::vector<uint8_t> stage2;    // n_qubits
    std::vector<uint8_t> syndrome;  // n_z
};

// The syndrome is the n_x X bytes then the n_z Z bytes.  A syndrome or
// buffer of another length gives an all-zero buffer; never fails.
void two_stage_decode_into(const TwoStageCore& core, std::span<const uint8_t> syndrome, TwoStageScratch& scratch,
                           std::span<uint8_t> correction);

// Rows of n_checks() bytes decoded one after another into `out` (rows of
// n_qubits bytes) with one scratch.  Throws std::invalid_argument when a
// buffer is shorter than `shots` rows.
void two_stage_decode_rows(const TwoStageCore& core, std::span<const uint8_t> syndromes, uint64_t shots,
                           std::span<uint8_t> out);

}  // namespace velmor
