// A sliding window over the last `window_size` syndrome rounds: either a
// space-time decode of the window, or (legacy decay mode) a union-find
// decode of the checks whose decay-weighted firing score reaches 0.5.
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

struct DecayWindow {
    std::vector<double> decay_factors;  // per check; all 1.0 in space-time mode
    PackedRows packed_rounds;           // decay mode only, oldest first
    DecodingGraph uf;                   // over all checks, reject policy
    std::optional<SpaceTimeDecoder> space_time;  // present exactly in space-time mode
    uint64_t window_size = 0;
    uint64_t current_round = 0;  // rounds accepted since construction or flush
    uint64_t n_checks = 0;
    uint64_t n_qubits = 0;

    bool is_space_time() const { return space_time.has_value(); }
    // The first decay factor, or 1.0 when there is none.
    double decay_factor() const { return decay_factors.empty() ? 1.0 : decay_factors.front(); }
};

// Decay mode.  Checks, first failure wins: the union-find build's messages,
// "window_size must be > 0", "decay_factors[{}] must be in [0.0, 1.0]".
Result<DecayWindow> build_decay_window(CheckLists checks, std::optional<uint64_t> n_qubits, uint64_t window_size,
                                       double decay_factor);

// Space-time mode: "window_size must be > 0", then the space-time build's
// messages, then the union-find build's.
Result<DecayWindow> build_sliding_space_time(CheckLists checks, std::span<const uint8_t> check_types,
                                             std::optional<uint64_t> n_qubits, uint64_t window_size,
                                             std::span<const double> p_data, std::span<const double> p_meas);

// Appends one round and decodes the window into n_qubits new bytes.  A
// round whose length is not n_checks changes nothing and gives zeros.
std::vector<uint8_t> sliding_window_update(DecayWindow& w, std::span<const uint8_t> round);

// The current window's correction into `out` (caller-zeroed, n_qubits bytes;
// at most that many are written).  Never fails; throws only std::bad_alloc.
void sliding_window_decode(const DecayWindow& w, std::span<uint8_t> out);

// Union-find decode of one explicit syndrome (zeros for a wrong length).
std::vector<uint8_t> sliding_window_decode_syndrome(const DecayWindow& w, std::span<const uint8_t> syndrome);

// Empties the window and sets current_round to 0; space-time counters are kept.
void sliding_window_flush(DecayWindow& w);

// Detector differences of the packed window, oldest first (empty in space-time mode).
std::vector<std::vector<uint8_t>> sliding_window_detector_history(const DecayWindow& w);

// f^a by repeated squaring from 1.0 (f^0 is exactly 1.0).
double decay_power(double f, int32_t a);

}  // namespace velmor
