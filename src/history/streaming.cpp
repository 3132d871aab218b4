/*
 * Builds a streaming decoder in one of two modes and feeds it rounds of syndrome bytes. In
 * space-time mode each round goes to the SpaceTimeDecoder, which decodes its own window. Otherwise
 * the round is bit-packed into the PackedRows ring, and union-find decodes the OR of the stored
 * rows. Both modes keep the union-find graph for explicit syndromes, and streaming_decode_rounds
 * flushes before replaying.
 */
#include "history/streaming.h"

#include <algorithm>
#include <memory>

#include "common/thread_lease.h"
#include "core/decoder.h"
#include "core/utils.h"

namespace velmor {

namespace {

struct UpdateTag {};
struct RoundsTag {};

template <class Tag>
std::vector<uint8_t> decode_or_of_rows(const OrHistory& h, uint64_t n_checks) {
    // update's and decode_rounds's words are separate per-thread values.
    ThreadLease<std::vector<uint64_t>, Tag> acc;
    // assign zeroes all words, so after the OR a check's bit is set exactly when some stored round
    // set it.
    acc->assign(static_cast<size_t>(h.words_per_row()), 0);
    h.rows.or_into(acc->data());
    std::vector<uint8_t> syndrome(static_cast<size_t>(n_checks));
    // Unpacking gives one byte per check; with an empty ring the syndrome is all zeros.
    unpack_syndrome_bits(acc->data(), n_checks, syndrome.data());
    return uf_decode(h.uf, syndrome);
}

}  // namespace

Result<StreamingDecoder> build_or_history(CheckLists checks, std::optional<uint64_t> n_qubits,
                                          uint64_t history_size) {
    // Checked before the union-find build, so history_size 0 gives this message even for checks
    // that would also fail to build.
    if (history_size == 0) return fail("history_size must be > 0");
    auto uf = new_uf_decoder(std::move(checks), n_qubits);
    if (!uf) return Failure{uf.error()};
    StreamingDecoder d;
    d.n_checks = uf->n_checks;
    d.n_qubits = uf->n_qubits;
    d.history.uf = std::move(uf).value();
    d.history.history_size = history_size;
    d.history.rows = PackedRows(d.n_checks, history_size);
    return d;
}

Result<StreamingDecoder> build_streaming_space_time(CheckLists checks, std::span<const uint8_t> check_types,
                                                   std::optional<uint64_t> n_qubits, uint64_t history_size,
                                                   std::span<const double> p_data, std::span<const double> p_meas) {
    if (history_size == 0) return fail("n_rounds must be > 0");
    // The space-time build has to run before the union-find build below takes checks by move, and
    // this order also fixes which error is reported first.
    auto st = build_space_time_decoder(checks, check_types, n_qubits, history_size, p_data, p_meas);
    if (!st) return Failure{st.error()};
    auto uf = new_uf_decoder(std::move(checks), n_qubits);
    if (!uf) return Failure{uf.error()};
    StreamingDecoder d;
    d.n_checks = uf->n_checks;
    d.n_qubits = uf->n_qubits;
    d.history.uf = std::move(uf).value();
    d.history.history_size = history_size;
    // The packed ring is made in this mode too, but nothing pushes into it, so the legacy detector
    // history stays empty.
    d.history.rows = PackedRows(d.n_checks, history_size);
    d.space_time.emplace(std::move(st).value());
    return d;
}

std::vector<uint8_t> streaming_update(StreamingDecoder& d, std::span<const uint8_t> round) {
    if (round.size() != d.n_checks) return zeroed_bytes(d.n_qubits);
    if (d.space_time) {
        (void)space_time_push_round(*d.space_time, round);  // the length was checked above
        return space_time_decode(*d.space_time);
    }
    d.history.rows.push(round);
    return decode_or_of_rows<UpdateTag>(d.history, d.n_checks);
}

std::vector<uint8_t> streaming_decode_rounds(StreamingDecoder& d, const uint8_t* rows, uint64_t n_rows) {
    // Flushing first keeps rounds from earlier updates out of the result.
    streaming_flush(d);
    // Only the newest history_size rounds survive in either history, and the
    // OR of every round equals the OR of the stored ones when none was
    // dropped, so the older rounds need not be pushed at all.
    const uint64_t keep = std::min(n_rows, d.history.history_size);
    // With 9 rows and history_size 3, keep is 3 and first is 6, so only rows 6, 7 and 8 are
    // pushed; n_rows 0 pushes nothing and decodes an empty window.
    const uint64_t first = n_rows - keep;
    const size_t row = static_cast<size_t>(d.n_checks);
    if (d.space_time) {
        for (uint64_t r = first; r < n_rows; ++r)
            (void)space_time_push_round(*d.space_time, {rows + r * row, row});
        return space_time_decode(*d.space_time);
    }
    for (uint64_t r = first; r < n_rows; ++r) d.history.rows.push({rows + r * row, row});
    return decode_or_of_rows<RoundsTag>(d.history, d.n_checks);
}

void streaming_flush(StreamingDecoder& d) {
    if (d.space_time) space_time_clear_history(*d.space_time);
    d.history.rows.clear();
}

std::vector<uint8_t> streaming_decode_syndrome(const StreamingDecoder& d, std::span<const uint8_t> syndrome) {
    return uf_decode(d.history.uf, syndrome);
}

std::vector<std::vector<uint8_t>> streaming_detector_history(const StreamingDecoder& d) {
    const PackedRows& rows = d.history.rows;
    // Each stored row is unpacked back to one byte per check before the rows are differenced; an
    // empty ring gives an empty result.
    std::vector<std::vector<uint8_t>> unpacked(static_cast<size_t>(rows.size()));
    for (uint64_t i = 0; i < rows.size(); ++i) {
        unpacked[i].resize(static_cast<size_t>(d.n_checks));
        unpack_syndrome_bits(rows.row(i), d.n_checks, unpacked[i].data());
    }
    return compute_detector_differences(unpacked);
}

}  // namespace velmor
