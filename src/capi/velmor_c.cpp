// The C interface over the Python-free core.  Every entry point catches
// everything: no C++ exception may unwind into a C caller.
#include "velmor_decoder_v3.h"

#include <new>
#include <span>
#include <string>

#include "capi/last_error.h"
#include "common/checked.h"
#include "core/batch.h"
#include "core/decoder.h"
#include "core/decoding_graph.h"
#include "core/uf_core.h"

// The handle owns the decoding graph built from the caller's matrix, so the caller's array may be
// changed or freed after creation.
struct velmor_fast_decoder {
    velmor::DecodingGraph graph;
};

// Caller-owned decoder state for velmor_decode_fast_handle; the tests use one scratch for several
// decoders in turn.
struct velmor_scratch {
    velmor::UfScratch scratch;
};

namespace {

using velmor::set_last_error;

// Yields "true" when the pointer is null, so each part of the message answers whether that
// argument is null.
const char* flag(const void* p) { return p ? "false" : "true"; }

// Maps a failure outside the return-code table onto its code, with the
// message recorded for the caller's thread.
int32_t unexpected(const char* fn) noexcept {
    // Must only be called from inside a catch handler. The bare throw rethrows the exception being
    // handled and sorts it into out of memory, other standard exceptions and anything else.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // Building the message can itself throw bad_alloc; in that case the static out-of-memory
        // text is stored instead.
        try {
            set_last_error(std::string(fn) + ": out of memory");
        } catch (...) {
            set_last_error(velmor::kLastErrorNoMemory);
        }
        return VELMOR_ERR_NO_MEMORY;
    } catch (const std::exception& e) {
        try {
            set_last_error(std::string(fn) + ": internal failure: " + e.what());
        } catch (...) {
            set_last_error(velmor::kLastErrorNoMemory);
        }
        return VELMOR_ERR_INTERNAL;
    } catch (...) {
        set_last_error("internal failure");
        return VELMOR_ERR_INTERNAL;
    }
}

}  // namespace

extern "C" {

VELMOR_API velmor_fast_decoder* velmor_fast_decoder_create(const uint32_t* checks, size_t n_checks,
                                                          size_t row_width, size_t n_qubits) {
    return velmor_fast_decoder_create_ex(checks, n_checks, row_width, n_qubits, VELMOR_POLICY_REJECT);
}

VELMOR_API velmor_fast_decoder* velmor_fast_decoder_create_ex(const uint32_t* checks, size_t n_checks,
                                                             size_t row_width, size_t n_qubits,
                                                             int32_t policy) {
    // Creation reports failure only through a null result and never touches the thread's last
    // error.
    if (!checks) return nullptr;
    if (policy != VELMOR_POLICY_REJECT && policy != VELMOR_POLICY_BEST_EFFORT_VERIFIED) return nullptr;
    if (row_width == 0) return nullptr;
    // The entry count must be addressable before the matrix is read at all.
    if (!velmor::checked_mul<size_t>(n_checks, row_width)) return nullptr;
    try {
        velmor::CheckLists lists(n_checks);
        // Row i is the entries from i*row_width up to (i+1)*row_width of the flat row-major array.
        // Copying them lets the handle outlive the caller's buffer.
        for (size_t i = 0; i < n_checks; ++i) lists[i].assign(checks + i * row_width, checks + (i + 1) * row_width);
        auto built = velmor::new_fast_uf_decoder(std::move(lists), static_cast<uint64_t>(n_qubits),
                                                 static_cast<velmor::HyperedgePolicy>(policy));
        // A matrix the core refuses also yields a null handle with no message.
        if (!built) return nullptr;
        return new velmor_fast_decoder{std::move(built).value()};
    } catch (...) {
        return nullptr;
    }
}

// delete on null does nothing, so freeing a null handle is allowed.
VELMOR_API void velmor_fast_decoder_free(velmor_fast_decoder* decoder) { delete decoder; }

VELMOR_API int32_t velmor_decode_fast(const velmor_fast_decoder* decoder, const uint8_t* syndrome,
                                      size_t syndrome_len, uint8_t* correction, size_t correction_len) {
    try {
        if (!decoder || !syndrome || !correction) {
            set_last_error(std::string("velmor_decode_fast: null pointer (decoder=") + flag(decoder) +
                           ", syndrome=" + flag(syndrome) + ", correction=" + flag(correction) + ")");
            return VELMOR_ERR_NULL_POINTER;
        }
        const velmor::DecodingGraph& g = decoder->graph;
        // Both lengths are checked before any byte is read or written, so a mismatch leaves
        // correction unchanged.
        if (syndrome_len != g.n_checks || correction_len != g.n_qubits) {
            set_last_error("velmor_decode_fast: length mismatch (syndrome_len=" + std::to_string(syndrome_len) +
                           " != n_checks=" + std::to_string(g.n_checks) +
                           ", or correction_len=" + std::to_string(correction_len) +
                           " != n_qubits=" + std::to_string(g.n_qubits) + ")");
            return VELMOR_ERR_LENGTH_MISMATCH;
        }
        velmor::ThreadUfScratch scratch;  // the thread's warm record
        velmor::decode_into_verified(g, {syndrome, syndrome_len}, *scratch, {correction, correction_len});
        // Only a fully successful decode clears the message; each failure path above leaves one
        // set.
        velmor::clear_last_error();
        return VELMOR_OK;
    } catch (...) {
        return unexpected("velmor_decode_fast");
    }
}

VELMOR_API int32_t velmor_decode_fast_batch(const velmor_fast_decoder* decoder, const uint8_t* syndromes,
                                            size_t batch_size, uint8_t* corrections_out) {
    try {
        if (!decoder || !syndromes || !corrections_out) {
            set_last_error(std::string("velmor_decode_fast_batch: null pointer (decoder=") + flag(decoder) +
                           ", syndromes=" + flag(syndromes) + ", corrections_out=" + flag(corrections_out) + ")");
            return VELMOR_ERR_NULL_POINTER;
        }
        const velmor::DecodingGraph& g = decoder->graph;
        // Both products are checked before the buffers are used. With batch_size SIZE_MAX / 3 + 1,
        // 2 checks and 3 qubits, the input length fits, the output length overflows, and nothing
        // is written.
        const auto in_len = velmor::checked_mul<size_t>(batch_size, static_cast<size_t>(g.n_checks));
        if (!in_len) {
            set_last_error("velmor_decode_fast_batch: batch_size " + std::to_string(batch_size) + " * n_checks " +
                           std::to_string(g.n_checks) + " overflows size_t");
            return VELMOR_ERR_SIZE_OVERFLOW;
        }
        const auto out_len = velmor::checked_mul<size_t>(batch_size, static_cast<size_t>(g.n_qubits));
        if (!out_len) {
            set_last_error("velmor_decode_fast_batch: batch_size " + std::to_string(batch_size) + " * n_qubits " +
                           std::to_string(g.n_qubits) + " overflows size_t");
            return VELMOR_ERR_SIZE_OVERFLOW;
        }
        // The row-major layout is the strided one with stride n_checks; its
        // loop gives every task of at least one shot its own scratch.
        auto s = velmor::decode_strided_into(g, {syndromes, *in_len}, g.n_checks, {corrections_out, *out_len});
        // The strided call reports failure through a returned value holding an error text rather
        // than by throwing.
        if (!s) {
            set_last_error("velmor_decode_fast_batch: internal failure: " + s.error());
            return VELMOR_ERR_INTERNAL;
        }
        // Also reached with batch_size 0, where both spans are empty and nothing is written.
        velmor::clear_last_error();
        return VELMOR_OK;
    } catch (...) {
        return unexpected("velmor_decode_fast_batch");
    }
}

VELMOR_API int32_t velmor_decode_fast_handle(const velmor_fast_decoder* decoder, const uint8_t* syndrome,
                                             size_t syndrome_len, velmor_scratch* scratch,
                                             uint8_t* correction) {
    // These checks sit outside the try and return bare codes. The handle path sets no message for
    // its own argument errors and leaves any earlier one in place.
    if (!decoder || !syndrome || !scratch || !correction) return VELMOR_ERR_NULL_POINTER;
    const velmor::DecodingGraph& g = decoder->graph;
    // Only the syndrome length can be checked. The correction buffer must hold at least n_qubits
    // bytes, since that length is passed on.
    if (syndrome_len != g.n_checks) return VELMOR_ERR_LENGTH_MISMATCH;
    try {
        velmor::decode_into_verified(g, {syndrome, syndrome_len}, scratch->scratch,
                                     {correction, static_cast<size_t>(g.n_qubits)});
        // Success does not clear the last error either; only the unexpected path below records a
        // message.
        return VELMOR_OK;
    } catch (...) {
        return unexpected("velmor_decode_fast_handle");
    }
}

// nothrow new gives null on allocation failure instead of throwing into C.
VELMOR_API velmor_scratch* velmor_create_scratch(void) { return new (std::nothrow) velmor_scratch{}; }

VELMOR_API void velmor_free_scratch(velmor_scratch* scratch) { delete scratch; }

// The pointer stays valid until this thread's next call here; the record owns it, so the caller
// must not free it.
VELMOR_API const char* velmor_last_error_message(void) { return velmor::last_error_copy(); }

}  // extern "C"
