// Decoding a stream of syndrome rounds one round at a time: either a
// space-time decode of the last `history_size` rounds, or (legacy) a
// union-find decode of the OR of those rounds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoding_graph.h"
#include "history/bitpack.h"
#include "history/space_time_decoder.h"

namespace velmor {

// The legacy state, present in both modes (its ring stays empty in
// space-time mode).
struct OrHistory {
    DecodingGraph uf;      // over all checks, reject policy
    PackedRows rows;       // the last history_size rounds, bit-packed
    uint64_t history_size = 0;

    uint64_t words_per_row() const { return rows.words_per_row(); }
    uint64_t write_position() const { return rows.write_slot(); }
    uint64_t filled() const { return rows.size(); }
};

struct StreamingDecoder {
    OrHistory history;
    std::optional<SpaceTimeDecoder> space_time;  // present exactly in space-time mode
    uint64_t n_checks = 0;
    uint64_t n_qubits = 0;

    bool is_space_time() const { return space_time.has_value(); }
};

// Legacy mode: "history_size must be > 0", then the union-find build's messages.
Result<StreamingDecoder> build_or_history(CheckLists checks, std::optional<uint64_t> n_qubits, uint64_t history_size);

// Space-time mode: "n_rounds must be > 0" for history_size 0, then the
// space-time build's messages, then the union-find build's.
Result<StreamingDecoder> build_streaming_space_time(CheckLists checks, std::span<const uint8_t> check_types,
                                                   std::optional<uint64_t> n_qubits, uint64_t history_size,
                                                   std::span<const double> p_data, std::span<const double> p_meas);

// Appends one round and decodes the window: n_qubits bytes.  A round whose
// length is not n_checks stores nothing and gives zeros.  Throws only
// std::bad_alloc.
std::vector<uint8_t> streaming_update(StreamingDecoder& d, std::span<const uint8_t> round);

// Flush, take `n_rows` rounds of n_checks bytes each (row-major), decode once.
// Equal to the last streaming_update of the same rounds after a flush.
std::vector<uint8_t> streaming_decode_rounds(StreamingDecoder& d, const uint8_t* rows, uint64_t n_rows);

// Empties both histories; the space-time counters are kept.
void streaming_flush(StreamingDecoder& d);

// Union-find decode of one explicit syndrome (zeros for a wrong length);
// the history is not touched.
std::vector<uint8_t> streaming_decode_syndrome(const StreamingDecoder& d, std::span<const uint8_t> syndrome);

// Detector differences of the legacy ring, oldest round first (empty in
// space-time mode).
std::vector<std::vector<uint8_t>> streaming_detector_history(const StreamingDecoder& d);

}  // namespace velmor
