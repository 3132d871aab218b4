// Union-find decoding of many shots: the parallel drivers on the process-wide
// pool, the strided loop behind the flat batch methods, the row loops of the
// batch classes, and the union-find record behind the `Decoder` interface.
//
// Layouts: shot i's syndrome is the n_checks bytes at i x stride (row-major:
// stride = n_checks; padding bytes are ignored); its correction is row i of
// n_qubits bytes.  Every shot is decoded with decode_into_verified, so graphs
// that expanded hyperedges are verified and repaired exactly as single shots.
// Each parallel task owns one fresh UfScratch for all its shots.  Buffer
// sizes are checked before anything is allocated or written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "core/decoder.h"
#include "core/decoder_interface.h"
#include "core/decoding_graph.h"
#include "core/uf_core.h"

namespace velmor {

// The leaf of every loop below: decodes the shots first_shot, first_shot + 1,
// ... into `rows` (a whole number of n_qubits-byte rows) with one fresh
// scratch.  Fails, before writing, when a shot's bytes lie outside `syndromes`.
Status decode_shot_chunk(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                         uint64_t first_shot, std::span<uint8_t> rows, uint64_t stride);

// num_shots x n_qubits bytes, row i the correction of shot i (row-major
// syndromes of at least num_shots x n_checks bytes).  Tasks of at least one
// shot.  Fails only when the syndromes are too short.
Result<std::vector<uint8_t>> uf_batch_decode(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                                             uint64_t num_shots);

// The same result with tasks of at least fast_batch_min_shots(n_qubits) shots.
Result<std::vector<uint8_t>> fast_batch_decode(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                                               uint64_t num_shots);
// The same two drivers into a caller buffer of exactly num_shots x n_qubits
// bytes, whose earlier content is irrelevant: rows are first touched by the
// task that decodes them, so no serial zero fill precedes the parallel work.
Status uf_batch_decode_into(const DecodingGraph& graph, std::span<const uint8_t> syndromes, uint64_t num_shots,
                            std::span<uint8_t> corrections);
Status fast_batch_decode_into(const DecodingGraph& graph, std::span<const uint8_t> syndromes, uint64_t num_shots,
                              std::span<uint8_t> corrections);

// max(64, 4 x n_qubits), saturating.
uint64_t fast_batch_min_shots(uint64_t n_qubits);

// What the flat batch methods check before allocating: first "Expected {}
// bytes for {} shots × stride {}, got {}" (the exact product, which may exceed
// 64 bits), then, with at least one shot, "stride {} must be at least
// n_checks {}".
Status check_strided_batch(uint64_t n_checks, uint64_t syndromes_len, uint64_t num_shots, uint64_t stride);

// Decodes corrections.size() / n_qubits shots, shot i's syndrome at
// i x stride, into the rows of `corrections` (earlier content irrelevant).
// Tasks of at least one shot.  Fails before writing anything when stride <
// n_checks (with at least one shot) or the last shot runs past `syndromes`.
Status decode_strided_into(const DecodingGraph& graph, std::span<const uint8_t> syndromes, uint64_t stride,
                           std::span<uint8_t> corrections);

// Row-major loop of the batch class: 32 shots or more go to the pool in
// tasks of at least 8 shots; fewer are decoded on the calling thread with one
// scratch.  Fails, before writing, when either buffer is too short.
Status batch_decode_into_rows(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                              std::span<uint8_t> corrections, uint64_t num_shots);
// Its allocating form (zero-filled, num_shots x n_qubits bytes).
Result<std::vector<uint8_t>> batch_decode_rows(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                                               uint64_t num_shots);

// Per-call records for sequential batches: row j uses records[j % size].
struct ScratchPool {
    std::vector<UfScratch> records;
};
ScratchPool new_scratch_pool();            // exactly 64 empty records
ScratchPool new_scratch_pool(size_t size);  // `size` empty records (at least 1)
// Decodes num_shots row-major shots one after another on the calling thread.
Status decode_rows_pooled(const DecodingGraph& graph, std::span<const uint8_t> syndromes,
                          std::span<uint8_t> corrections, uint64_t num_shots, ScratchPool& pool);

// The union-find decoder record behind the interface (a graph from
// new_fast_uf_decoder).  Never fails: a length mismatch gives zeros.
class FastUnionFindDecoder final : public Decoder {
public:
    explicit FastUnionFindDecoder(DecodingGraph graph) : graph_(std::move(graph)) {}
    const DecodingGraph& graph() const { return graph_; }
    // uf_decode when the syndrome has n_checks bytes, n_qubits zeros otherwise.
    std::vector<uint8_t> decode(std::span<const uint8_t> syndrome) const override;
    // uf_decode_into_checked; on a mismatch every byte of `out` becomes 0.
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> out) const override;

private:
    DecodingGraph graph_;
};

}  // namespace velmor
