/*
 * Single-shot union-find decoding. Each path allocates or checks buffers, borrows a scratch record
 * and calls decode_into_verified. That function runs the union-find core and, for graphs with
 * verify_checks, tests whether the correction reproduces the syndrome. If it does not, the
 * function replaces the correction with a GF(2) solve, or with zeros when no solution exists.
 */
#include "core/decoder.h"

#include <algorithm>
#include <new>
#include <string>

#include "core/gf2.h"
#include "core/syndrome_check.h"

namespace velmor {

// Sizes above max_size throw instead of being truncated by the cast to size_t.
std::vector<uint8_t> zeroed_bytes(uint64_t n) {
    std::vector<uint8_t> v;
    if (n > v.max_size()) throw std::bad_alloc();
    v.resize(static_cast<size_t>(n), 0);
    return v;
}

void decode_into_verified(const DecodingGraph& graph, std::span<const uint8_t> syndrome,
                          UfScratch& scratch, std::span<uint8_t> correction) {
    uf_core::decode_into(graph, syndrome, scratch, correction);
    // Graphs without verify_checks keep the union-find result as is.
    if (!graph.verify_checks) return;
    if (reproduces_syndrome(*graph.verify_checks, correction, syndrome, SyndromeByte::whole,
                            ShortSyndrome::reads_as_zero))
        return;
    // If the union-find correction fails to reproduce the syndrome, the GF(2) solution replaces
    // it. An unsolvable syndrome zeroes the row.
    auto solved = gf2_solve(*graph.verify_checks, graph.n_qubits, syndrome);
    if (!solved) {
        std::fill(correction.begin(), correction.end(), uint8_t{0});
        return;
    }
    // At most correction.size() bytes are copied, so a longer solution cannot overrun the row.
    std::copy_n(solved->begin(), std::min<size_t>(solved->size(), correction.size()), correction.begin());
}

std::vector<uint8_t> uf_decode(const DecodingGraph& graph, std::span<const uint8_t> syndrome) {
    std::vector<uint8_t> out = zeroed_bytes(graph.n_qubits);
    // A length mismatch returns zeros without borrowing scratch.
    if (syndrome.size() != graph.n_checks) return out;
    // The thread's record, warm from earlier decodes (a temporary one while
    // it is lent); a record serves any graph and leaves no trace in results.
    ThreadUfScratch scratch;
    decode_into_verified(graph, syndrome, *scratch, out);
    return out;
}

Status uf_decode_into_checked(const DecodingGraph& graph, std::span<const uint8_t> syndrome,
                              std::span<uint8_t> correction) {
    if (syndrome.size() != graph.n_checks)
        return fail("Syndrome length " + std::to_string(syndrome.size()) + " must match n_checks " +
                    std::to_string(graph.n_checks));
    if (correction.size() != graph.n_qubits)
        return fail("Correction buffer length " + std::to_string(correction.size()) +
                    " must match n_qubits " + std::to_string(graph.n_qubits));
    ThreadUfScratch scratch;
    decode_into_verified(graph, syndrome, *scratch, correction);
    return {};
}

Result<std::vector<uint8_t>> fast_decode(const DecodingGraph& graph, std::span<const uint8_t> syndrome) {
    std::vector<uint8_t> out = zeroed_bytes(graph.n_qubits);
    // This fails when the thread's record is already lent out. The scratch is taken before the
    // length check, so a mismatch still returns zeros with success.
    auto scratch = thread_uf_scratch();
    if (!scratch) return fail(kThreadScratchBorrowed);
    if (syndrome.size() == graph.n_checks) decode_into_verified(graph, syndrome, **scratch, out);
    return out;
}

}  // namespace velmor
