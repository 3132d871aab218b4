#include "history/sliding_window.h"

#include <algorithm>
#include <bit>
#include <memory>

#include "common/thread_lease.h"
#include "core/decoder.h"
#include "core/utils.h"

namespace velmor {

namespace {

struct DecayScratch {
    std::vector<double> scores;
    std::vector<uint8_t> window_bits;
};

}  // namespace

double decay_power(double f, int32_t a) {
    // The same multiplication order as the usual integer-power routine, so
    // results match it bit for bit.
    const bool recip = a < 0;
    uint32_t e = recip ? static_cast<uint32_t>(-(static_cast<int64_t>(a))) : static_cast<uint32_t>(a);
    double r = 1.0;
    while (true) {
        if (e & 1u) r *= f;
        e /= 2;
        if (e == 0) break;
        f *= f;
    }
    return recip ? 1.0 / r : r;
}

Result<DecayWindow> build_decay_window(CheckLists checks, std::optional<uint64_t> n_qubits, uint64_t window_size,
                                       double decay_factor) {
    auto uf = new_uf_decoder(std::move(checks), n_qubits);
    if (!uf) return Failure{uf.error()};
    DecayWindow w;
    w.n_checks = uf->n_checks;
    w.n_qubits = uf->n_qubits;
    w.uf = std::move(uf).value();
    w.decay_factors.assign(static_cast<size_t>(w.n_checks), decay_factor);
    if (window_size == 0) return fail("window_size must be > 0");
    for (size_t i = 0; i < w.decay_factors.size(); ++i) {
        const double f = w.decay_factors[i];
        if (!(f >= 0.0 && f <= 1.0)) return fail("decay_factors[" + std::to_string(i) + "] must be in [0.0, 1.0]");
    }
    w.window_size = window_size;
    w.packed_rounds = PackedRows(w.n_checks, window_size);
    return w;
}

Result<DecayWindow> build_sliding_space_time(CheckLists checks, std::span<const uint8_t> check_types,
                                             std::optional<uint64_t> n_qubits, uint64_t window_size,
                                             std::span<const double> p_data, std::span<const double> p_meas) {
    if (window_size == 0) return fail("window_size must be > 0");
    auto st = build_space_time_decoder(checks, check_types, n_qubits, window_size, p_data, p_meas);
    if (!st) return Failure{st.error()};
    auto uf = new_uf_decoder(std::move(checks), n_qubits);
    if (!uf) return Failure{uf.error()};
    DecayWindow w;
    w.n_checks = uf->n_checks;
    w.n_qubits = uf->n_qubits;
    w.uf = std::move(uf).value();
    w.decay_factors.assign(static_cast<size_t>(w.n_checks), 1.0);
    w.window_size = window_size;
    w.packed_rounds = PackedRows(w.n_checks, window_size);
    w.space_time.emplace(std::move(st).value());
    return w;
}

void sliding_window_decode(const DecayWindow& w, std::span<uint8_t> out) {
    if (w.space_time) {
        const std::vector<uint8_t> c = space_time_decode(*w.space_time);
        std::copy_n(c.begin(), std::min<size_t>(c.size(), out.size()), out.begin());
        return;
    }
    ThreadLease<DecayScratch> lease;
    DecayScratch& s = *lease;
    const size_t n = static_cast<size_t>(w.n_checks);
    s.scores.assign(n, 0.0);
    s.window_bits.assign(n, 0);
    const uint64_t L = w.packed_rounds.size();
    const uint64_t words = w.packed_rounds.words_per_row();
    for (uint64_t p = 0; p < L; ++p) {
        // Ages stay far below 2^31 in practice; a larger one saturates.
        const uint64_t age = L - 1 - p;
        const int32_t a = age > INT32_MAX ? INT32_MAX : static_cast<int32_t>(age);
        const uint64_t* row = w.packed_rounds.row(p);
        for (uint64_t wi = 0; wi < words; ++wi) {
            for (uint64_t bits = row[wi]; bits; bits &= bits - 1) {
                const uint64_t j = wi * 64 + static_cast<uint64_t>(std::countr_zero(bits));
                if (j < n) s.scores[j] += decay_power(w.decay_factors[j], a);
            }
        }
    }
    for (size_t j = 0; j < n; ++j) s.window_bits[j] = s.scores[j] >= 0.5 ? 1 : 0;
    const std::vector<uint8_t> c = uf_decode(w.uf, s.window_bits);
    std::copy_n(c.begin(), std::min<size_t>(c.size(), out.size()), out.begin());
}

std::vector<uint8_t> sliding_window_update(DecayWindow& w, std::span<const uint8_t> round) {
    std::vector<uint8_t> out = zeroed_bytes(w.n_qubits);
    if (round.size() != w.n_checks) return out;
    if (w.space_time)
        (void)space_time_push_round(*w.space_time, round);  // the length was checked above
    else
        w.packed_rounds.push(round);
    ++w.current_round;
    sliding_window_decode(w, out);
    return out;
}

std::vector<uint8_t> sliding_window_decode_syndrome(const DecayWindow& w, std::span<const uint8_t> syndrome) {
    return uf_decode(w.uf, syndrome);
}

void sliding_window_flush(DecayWindow& w) {
    if (w.space_time) space_time_clear_history(*w.space_time);
    w.packed_rounds.clear();
    w.current_round = 0;
}

std::vector<std::vector<uint8_t>> sliding_window_detector_history(const DecayWindow& w) {
    const PackedRows& rows = w.packed_rounds;
    std::vector<std::vector<uint8_t>> unpacked(static_cast<size_t>(rows.size()));
    for (uint64_t i = 0; i < rows.size(); ++i) {
        unpacked[i].resize(static_cast<size_t>(w.n_checks));
        unpack_syndrome_bits(rows.row(i), w.n_checks, unpacked[i].data());
    }
    return compute_detector_differences(unpacked);
}

}  // namespace velmor
