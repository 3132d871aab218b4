// The union-find decode entries: the kernel plus verification and GF(2)
// repair for graphs that expanded hyperedges, with a fresh work record, a
// length check, or the calling thread's own record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/thread_lease.h"
#include "core/decoding_graph.h"
#include "core/uf_core.h"

namespace velmor {

// The kernel, then, when the graph keeps verify_checks: if the correction
// does not reproduce every syndrome byte (whole bytes compared), it is
// replaced by gf2_solve's solution, or by zeros when none exists.
// `correction` has exactly n_qubits bytes.
void decode_into_verified(const DecodingGraph& graph, std::span<const uint8_t> syndrome,
                          UfScratch& scratch, std::span<uint8_t> correction);

// n_qubits bytes decoded with the calling thread's record (see
// thread_uf_scratch; a temporary one while it is lent).  Callers check the
// length; a syndrome that is not n_checks bytes gives all zeros.
std::vector<uint8_t> uf_decode(const DecodingGraph& graph, std::span<const uint8_t> syndrome);

// Checks "Syndrome length {} must match n_checks {}" then "Correction buffer
// length {} must match n_qubits {}" (the buffer is untouched on failure), then
// decodes as uf_decode does.
Status uf_decode_into_checked(const DecodingGraph& graph, std::span<const uint8_t> syndrome,
                              std::span<uint8_t> correction);

// Exclusive use of the calling thread's UfScratch (created on the thread's
// first use, kept until the thread ends).  Empty when the thread's record is
// already in use (only a re-entrant call on one thread can see that).
using ThreadUfScratch = ThreadLease<UfScratch>;
inline std::optional<ThreadUfScratch> thread_uf_scratch() { return ThreadUfScratch::if_free(); }

// Text of the failure when the thread's record is already borrowed.
inline constexpr const char* kThreadScratchBorrowed = "UfScratch of this thread is already borrowed";

// n_qubits bytes decoded with the thread's record.  Fails only when that
// record is already borrowed (kThreadScratchBorrowed → internal failure).
// Callers check the length; a syndrome that is not n_checks bytes gives zeros.
Result<std::vector<uint8_t>> fast_decode(const DecodingGraph& graph, std::span<const uint8_t> syndrome);

// n zero bytes; std::bad_alloc when n cannot be allocated.
std::vector<uint8_t> zeroed_bytes(uint64_t n);

}  // namespace velmor
