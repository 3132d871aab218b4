/*
 * Decodes many union-find shots and wraps single-shot decoding behind the `Decoder` interface. The
 * public entry points check buffer sizes before allocating or writing anything. They then either
 * pass the shot range to run_parallel, which splits it into pool chunks that each go through
 * decode_shot_chunk, or decode on the calling thread. Every shot ends in decode_into_verified.
 * Row-major callers use stride = n_checks, while the strided path lets bytes between shots be
 * padding. decode_rows_pooled cycles through caller-owned scratch records instead of per-task
 * ones. FastUnionFindDecoder turns every length mismatch into an all-zero correction.
 */
#include "core/batch.h"

#include <algorithm>
#include <new>
#include <string>

#include "common/checked.h"
#include "common/parallel.h"

namespace velmor {
namespace {

// std::to_string has no 128-bit overload, so this builds the digits least significant first and
// returns them reversed, e.g. 120 gives "021" and then "120". Zero is handled first because the
// loop would leave the string empty.
std::string to_string_u128(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return {s.rbegin(), s.rend()};
}

// Whether shots 0..num_shots-1 at `stride` all lie inside `len` bytes.
bool shots_fit(uint64_t n_checks, uint64_t len, uint64_t num_shots, uint64_t stride) {
    // The last shot starts at (num_shots - 1) x stride and needs n_checks bytes, so only that shot
    // is tested; padding after it is not required. For example, 5 shots at stride 8 with 4 checks
    // end at 36, so a 36-byte buffer fits. An overflow in either checked step counts as not
    // fitting. Zero shots return early so num_shots - 1 cannot wrap.
    if (num_shots == 0) return true;
    auto last = checked_mul<uint64_t>(num_shots - 1, stride);
    auto end = last ? checked_add<uint64_t>(*last, n_checks) : std::nullopt;
    return end && *end <= len;
}

Status check_row_major(const DecodingGraph& g, uint64_t syndromes_len, uint64_t num_shots) {
    // With stride = n_checks, the shots_fit bound becomes num_shots x n_checks <= length. A longer
    // buffer is accepted and its tail is ignored.
    if (shots_fit(g.n_checks, syndromes_len, num_shots, g.n_checks)) return {};
    return fail("Syndrome buffer of " + std::to_string(syndromes_len) + " bytes is too short for " +
                std::to_string(num_shots) + " shots of " + std::to_string(g.n_checks) + " checks");
}

// An output size that overflows 64 bits surfaces as std::bad_alloc, the same exception
// zeroed_bytes throws for an oversized request, not as a Status.
uint64_t row_bytes(uint64_t num_shots, uint64_t n_qubits) {
    auto n = checked_mul<uint64_t>(num_shots, n_qubits);
    if (!n) throw std::bad_alloc();
    return *n;
}

// The pool may split down to `min_per_task`, but tasks beyond a few per worker
// only add scratch set-ups, so the chunk size is raised to keep about four
// tasks per worker.  Every task still holds at least the minimum.
void run_parallel(const DecodingGraph& g, std::span<const uint8_t> syndromes, uint64_t stride,
                  std::span<uint8_t> corrections, uint64_t num_shots, uint64_t min_per_task) {
    const uint64_t workers = std::max<uint64_t>(1, pool_concurrency());
    // This is a ceiling division to about four tasks per worker, floored at the caller's minimum.
    // For example, 200 shots on 8 workers give ceil(200 / 32) = 7 with a minimum of 1, but 64
    // under the fast minimum.
    const uint64_t per_task = std::max<uint64_t>(min_per_task, (num_shots + 4 * workers - 1) / (4 * workers));
    const uint64_t nq = g.n_qubits;
    // Chunk [begin, end) owns exactly rows begin..end-1 of `corrections`, so tasks write disjoint
    // bytes. decode_shot_chunk re-checks its range, and its Status is discarded.
    parallel_chunks(static_cast<size_t>(num_shots), static_cast<size_t>(per_task), [&](size_t begin, size_t end) {
        // The ranges were checked by the caller, so the leaf cannot fail here.
        (void)decode_shot_chunk(g, syndromes, begin, corrections.subspan(begin * nq, (end - begin) * nq), stride);
    });
}

Result<std::vector<uint8_t>> parallel_batch(const DecodingGraph& g, std::span<const uint8_t> syndromes,
                                            uint64_t num_shots, uint64_t min_per_task) {
    // The syndrome length is checked before the output is allocated, so a short buffer costs no
    // allocation.
    if (auto s = check_row_major(g, syndromes.size(), num_shots); !s) return Failure{s.error()};
    std::vector<uint8_t> out = zeroed_bytes(row_bytes(num_shots, g.n_qubits));
    run_parallel(g, syndromes, g.n_checks, out, num_shots, min_per_task);
    return out;
}

Status parallel_batch_into(const DecodingGraph& g, std::span<const uint8_t> syndromes, uint64_t num_shots,
                           std::span<uint8_t> corrections, uint64_t min_per_task) {
    if (auto s = check_row_major(g, syndromes.size(), num_shots); !s) return s;
    // These drivers demand an exact output length, unlike batch_decode_into_rows, which accepts a
    // longer buffer. row_bytes may throw here on overflow.
    if (corrections.size() != row_bytes(num_shots, g.n_qubits))
        return fail("Correction buffer length " + std::to_string(corrections.size()) + " must be " +
                    std::to_string(row_bytes(num_shots, g.n_qubits)));
    run_parallel(g, syndromes, g.n_checks, corrections, num_shots, min_per_task);
    return {};
}

}  // namespace

// The shot count is rows.size() / n_qubits, so any trailing partial row is neither counted nor
// written. With n_qubits = 0 there are zero rows and the call succeeds without decoding.
Status decode_shot_chunk(const DecodingGraph& graph, std::span<const uint8_t> syndromes, uint64_t first_shot,
                         std::span<uint8_t> rows, uint64_t stride) {
    const uint64_t nq = graph.n_qubits;
    const uint64_t n_rows = nq == 0 ? 0 : rows.size() / nq;
    auto end_shot = checked_add<uint64_t>(first_shot, n_rows);
    // Requiring shots 0..end_shot-1 to fit is the same as requiring the last requested shot to
    // fit. For example, first_shot 2 with 3 rows at stride 2 needs 4 x 2 + 2 = 10 bytes. The
    // stride rule applies only when there is work, and all checks finish before any row is
    // written.
    if (!end_shot || !shots_fit(graph.n_checks, syndromes.size(), *end_shot, stride) ||
        (n_rows > 0 && stride < graph.n_checks))
        return fail(std::to_string(n_rows) + " shots from shot " + std::to_string(first_shot) +
                    " do not fit in the syndrome buffer of " + std::to_string(syndromes.size()) +
                    " bytes at stride " + std::to_string(stride));
    if (n_rows == 0) return {};
    // One scratch serves every shot in the chunk, so set-up happens once per task.
    ThreadUfScratch scratch;
    for (uint64_t r = 0; r < n_rows; ++r) {
        const uint64_t shot = first_shot + r;
        // shot x stride cannot overflow here, because the shots_fit check above bounded the end of
        // the last shot.
        decode_into_verified(graph, syndromes.subspan(shot * stride, graph.n_checks), *scratch,
                             rows.subspan(r * nq, nq));
    }
    return {};
}

// The bound saturates: if 4 x n_qubits overflows, UINT64_MAX is used. For example, 10 qubits give
// 40, raised to 64, and 100 qubits give 400.
uint64_t fast_batch_min_shots(uint64_t n_qubits) {
    auto four = checked_mul<uint64_t>(4, n_qubits);
    return std::max<uint64_t>(64, four ? *four : UINT64_MAX);
}

Result<std::vector<uint8_t>> uf_batch_decode(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                                             uint64_t num_shots) {
    return parallel_batch(graph, syndromes, num_shots, 1);
}

Status uf_batch_decode_into(const DecodingGraph& graph, std::span<const uint8_t> syndromes, uint64_t num_shots,
                            std::span<uint8_t> corrections) {
    return parallel_batch_into(graph, syndromes, num_shots, corrections, 1);
}

Status fast_batch_decode_into(const DecodingGraph& graph, std::span<const uint8_t> syndromes, uint64_t num_shots,
                              std::span<uint8_t> corrections) {
    return parallel_batch_into(graph, syndromes, num_shots, corrections, fast_batch_min_shots(graph.n_qubits));
}

Result<std::vector<uint8_t>> fast_batch_decode(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                                               uint64_t num_shots) {
    return parallel_batch(graph, syndromes, num_shots, fast_batch_min_shots(graph.n_qubits));
}

Status check_strided_batch(uint64_t n_checks, uint64_t syndromes_len, uint64_t num_shots, uint64_t stride) {
    // The exact 128-bit product is compared for equality, which is stricter than shots_fit. For
    // example, 2^63 shots x 4 is 2^65, which no 64-bit length can equal. The length message comes
    // first, so 5 shots at stride 0 with length 0 pass it and hit the stride message.
    const unsigned __int128 expected = static_cast<unsigned __int128>(num_shots) * stride;
    if (expected != syndromes_len)
        return fail("Expected " + to_string_u128(expected) + " bytes for " + std::to_string(num_shots) +
                    " shots × stride " + std::to_string(stride) + ", got " + std::to_string(syndromes_len));
    if (num_shots > 0 && stride < n_checks)
        return fail("stride " + std::to_string(stride) + " must be at least n_checks " + std::to_string(n_checks));
    return {};
}

Status decode_strided_into(const DecodingGraph& graph, std::span<const uint8_t> syndromes, uint64_t stride,
                           std::span<uint8_t> corrections) {
    // The shot count comes from the output size, and bytes past the last whole row are left
    // untouched.
    const uint64_t num_shots = graph.n_qubits == 0 ? 0 : corrections.size() / graph.n_qubits;
    // The stride rule is tested before the fit rule, so a zero stride with an empty buffer reports
    // the stride.
    if (num_shots > 0 && stride < graph.n_checks)
        return fail("stride " + std::to_string(stride) + " must be at least n_checks " +
                    std::to_string(graph.n_checks));
    if (!shots_fit(graph.n_checks, syndromes.size(), num_shots, stride))
        return fail("Syndrome buffer of " + std::to_string(syndromes.size()) + " bytes is too short for " +
                    std::to_string(num_shots) + " shots at stride " + std::to_string(stride));
    run_parallel(graph, syndromes, stride, corrections, num_shots, 1);
    return {};
}

Status batch_decode_into_rows(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                              std::span<uint8_t> corrections, uint64_t num_shots) {
    if (auto s = check_row_major(graph, syndromes.size(), num_shots); !s) return s;
    if (row_bytes(num_shots, graph.n_qubits) > corrections.size())
        return fail("Correction buffer of " + std::to_string(corrections.size()) + " bytes is too short for " +
                    std::to_string(num_shots) + " shots of " + std::to_string(graph.n_qubits) + " qubits");
    // Below 32 shots the work stays on the calling thread. From 32 upward, pool tasks hold at
    // least 8 shots.
    if (num_shots >= 32) {
        run_parallel(graph, syndromes, graph.n_checks, corrections, num_shots, 8);
        return {};
    }
    // first() limits the writes to num_shots rows, so extra bytes in a longer buffer keep their
    // content on both paths.
    return decode_shot_chunk(graph, syndromes, 0, corrections.first(num_shots * graph.n_qubits), graph.n_checks);
}

Result<std::vector<uint8_t>> batch_decode_rows(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                                               uint64_t num_shots) {
    if (auto s = check_row_major(graph, syndromes.size(), num_shots); !s) return Failure{s.error()};
    std::vector<uint8_t> out = zeroed_bytes(row_bytes(num_shots, graph.n_qubits));
    // The sizes already match here, so this Status is forwarded only for completeness.
    if (auto s = batch_decode_into_rows(graph, syndromes, out, num_shots); !s) return Failure{s.error()};
    return out;
}

// The default pool has 64 records.
ScratchPool new_scratch_pool() { return new_scratch_pool(64); }

ScratchPool new_scratch_pool(size_t size) {
    ScratchPool pool;
    // The size is clamped to at least 1, so the modulo in decode_rows_pooled never divides by
    // zero.
    pool.records.resize(std::max<size_t>(1, size));
    return pool;
}

Status decode_rows_pooled(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                          std::span<uint8_t> corrections, uint64_t num_shots, ScratchPool& pool) {
    if (auto s = check_row_major(graph, syndromes.size(), num_shots); !s) return s;
    const uint64_t nq = graph.n_qubits;
    if (row_bytes(num_shots, nq) > corrections.size())
        return fail("Correction buffer of " + std::to_string(corrections.size()) + " bytes is too short for " +
                    std::to_string(num_shots) + " shots of " + std::to_string(nq) + " qubits");
    // A caller may have emptied the records since construction, so one record is restored before
    // the modulo.
    if (pool.records.empty()) pool.records.resize(1);
    // Row j reuses records[j % size], so with 64 records row 64 shares row 0's record. The records
    // carry state between rows and across calls.
    for (uint64_t j = 0; j < num_shots; ++j)
        decode_into_verified(graph, syndromes.subspan(j * graph.n_checks, graph.n_checks),
                             pool.records[j % pool.records.size()], corrections.subspan(j * nq, nq));
    return {};
}

std::vector<uint8_t> FastUnionFindDecoder::decode(std::span<const uint8_t> syndrome) const {
    // A wrong syndrome length yields n_qubits zeros rather than an error.
    if (syndrome.size() != graph_.n_checks) return zeroed_bytes(graph_.n_qubits);
    return uf_decode(graph_, syndrome);
}

void FastUnionFindDecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const {
    // Any failure, including an output of the wrong width, zeroes the whole of `out`. For example,
    // a 4-byte buffer for 3 qubits becomes all zeros.
    if (!uf_decode_into_checked(graph_, syndrome, out)) std::fill(out.begin(), out.end(), uint8_t{0});
}

}  // namespace velmor
