/*
 * velmor_decoder_v3 — C interface to the union-find decoder.
 *
 * Build a decoder once from a flat check matrix, then decode syndromes into
 * corrections.  No Python interpreter is needed and the library never calls
 * back into the caller.  Link with -lvelmor_c.
 *
 * Data layout
 *   - Check matrix: n_checks rows of exactly row_width uint32_t qubit
 *     indices, row after row (n_checks * row_width entries).  Every entry is a
 *     real qubit index below n_qubits; there is no filler value, so every
 *     check has weight row_width.
 *   - Syndrome: n_checks bytes, one per check; only bit 0 of each byte
 *     counts (decoders built with policy 1 also verify whole bytes, see
 *     VELMOR_POLICY_BEST_EFFORT_VERIFIED).
 *   - Correction: n_qubits bytes, one per data qubit, each 0 or 1.
 *   - Batches: batch_size syndromes back to back (batch_size * n_checks
 *     bytes) and batch_size corrections back to back (batch_size * n_qubits
 *     bytes); row i of the output is the correction of row i of the input.
 *   The caller allocates every syndrome and correction buffer with the sizes
 *   above.  The library has no query for n_checks or n_qubits: they are the
 *   numbers the decoder was created with.
 *
 * Ownership
 *   The caller owns every handle from its creation until it passes it to the
 *   matching free function (velmor_fast_decoder_free, velmor_free_scratch).
 *   A decoder handle keeps its own copy of the check matrix; the caller's
 *   array may be released as soon as the create call returns.  Nothing the
 *   caller passes to a decode call is retained after it returns.
 *
 * Threads
 *   A decoder handle is immutable: any number of threads may decode with one
 *   handle at the same time.  A scratch handle serves one call at a time.  A
 *   handle must not be freed while a call uses it.  The last error (see
 *   velmor_last_error_message) is kept per thread.
 *
 * Return codes of the decode functions: VELMOR_OK (0) on success, or one of
 * the negative VELMOR_ERR_* values below.  A call that returns an error code
 * has written nothing into the correction buffer(s), except
 * VELMOR_ERR_NO_MEMORY and VELMOR_ERR_INTERNAL, after which the contents of
 * the output buffer(s) are unspecified.
 */
#ifndef VELMOR_DECODER_V3_H
#define VELMOR_DECODER_V3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VELMOR_API __attribute__((visibility("default")))
#else
#define VELMOR_API
#endif

/* Success. */
#define VELMOR_OK 0
/* A required pointer argument is NULL. */
#define VELMOR_ERR_NULL_POINTER (-1)
/* A buffer length differs from n_checks or n_qubits. */
#define VELMOR_ERR_LENGTH_MISMATCH (-2)
/* batch_size * n_checks or batch_size * n_qubits does not fit in size_t. */
#define VELMOR_ERR_SIZE_OVERFLOW (-3)
/* Memory for the work records could not be allocated. */
#define VELMOR_ERR_NO_MEMORY (-4)
/* Any other failure inside the library (a bug; please report it). */
#define VELMOR_ERR_INTERNAL (-5)

/* Hyperedge policies of velmor_fast_decoder_create_ex. */
/* A qubit in three or more checks makes creation fail. */
#define VELMOR_POLICY_REJECT 0
/* A qubit in three or more checks becomes one edge per pair of its checks;
 * every correction of such a decoder is then verified against the whole
 * syndrome bytes and, if it does not reproduce them, replaced by an exact
 * GF(2) solution (or all zeros when none exists). */
#define VELMOR_POLICY_BEST_EFFORT_VERIFIED 1

/* A union-find decoder built from one check matrix. */
typedef struct velmor_fast_decoder velmor_fast_decoder;
/* Reusable work memory for velmor_decode_fast_handle. */
typedef struct velmor_scratch velmor_scratch;

/*
 * Creates a decoder with policy VELMOR_POLICY_REJECT.  Same as
 * velmor_fast_decoder_create_ex(checks, n_checks, row_width, n_qubits, 0).
 */
VELMOR_API velmor_fast_decoder* velmor_fast_decoder_create(const uint32_t* checks, size_t n_checks,
                                                          size_t row_width, size_t n_qubits);

/*
 * Creates a decoder from the check matrix `checks` (n_checks rows of
 * row_width indices).  Returns NULL when
 *   - checks is NULL, row_width is 0, n_checks is 0, or n_checks * row_width
 *     does not fit in size_t;
 *   - policy is neither VELMOR_POLICY_REJECT nor
 *     VELMOR_POLICY_BEST_EFFORT_VERIFIED;
 *   - an index is not below n_qubits, or is 4294967295;
 *   - under VELMOR_POLICY_REJECT, a qubit lies in three or more checks
 *     (counting repeats within a check);
 *   - memory runs out.
 * The reason is not reported (the last error is left as it was).
 * Free the handle with velmor_fast_decoder_free.
 */
VELMOR_API velmor_fast_decoder* velmor_fast_decoder_create_ex(const uint32_t* checks, size_t n_checks,
                                                             size_t row_width, size_t n_qubits,
                                                             int32_t policy);

/* Releases a decoder.  NULL is ignored. */
VELMOR_API void velmor_fast_decoder_free(velmor_fast_decoder* decoder);

/*
 * Decodes one syndrome with work memory allocated for this call.
 *   syndrome:   syndrome_len bytes; syndrome_len must equal n_checks.
 *   correction: correction_len bytes; correction_len must equal n_qubits.
 * Returns
 *   VELMOR_OK                   the correction is written; the last error is cleared.
 *   VELMOR_ERR_NULL_POINTER     decoder, syndrome or correction is NULL.
 *   VELMOR_ERR_LENGTH_MISMATCH  a length differs.
 *   VELMOR_ERR_NO_MEMORY, VELMOR_ERR_INTERNAL
 * Every error code sets the last error.
 */
VELMOR_API int32_t velmor_decode_fast(const velmor_fast_decoder* decoder, const uint8_t* syndrome,
                                      size_t syndrome_len, uint8_t* correction, size_t correction_len);

/*
 * Decodes batch_size syndromes (batch_size * n_checks bytes) into
 * corrections_out (batch_size * n_qubits bytes), split over the library's
 * worker threads; the call returns when every row is written.
 * Returns
 *   VELMOR_OK                 every row is written (batch_size 0 writes
 *                             nothing); the last error is cleared.
 *   VELMOR_ERR_NULL_POINTER   decoder, syndromes or corrections_out is NULL
 *                             (also when batch_size is 0).
 *   VELMOR_ERR_SIZE_OVERFLOW  batch_size * n_checks or batch_size * n_qubits
 *                             does not fit in size_t; no byte is read or written.
 *   VELMOR_ERR_NO_MEMORY, VELMOR_ERR_INTERNAL
 * Every error code sets the last error.
 */
VELMOR_API int32_t velmor_decode_fast_batch(const velmor_fast_decoder* decoder, const uint8_t* syndromes,
                                            size_t batch_size, uint8_t* corrections_out);

/*
 * Decodes one syndrome with the caller's scratch: once the scratch has grown
 * to the decoder's size, the call allocates nothing.  This is the path for
 * decode loops.
 *   syndrome:   syndrome_len bytes; syndrome_len must equal n_checks.
 *   correction: must hold n_qubits bytes (not checked: there is no length
 *               argument).
 * Returns
 *   VELMOR_OK                   the correction is written.
 *   VELMOR_ERR_NULL_POINTER     decoder, syndrome, scratch or correction is NULL.
 *   VELMOR_ERR_LENGTH_MISMATCH  syndrome_len differs from n_checks.
 *   VELMOR_ERR_NO_MEMORY, VELMOR_ERR_INTERNAL  (these two set the last error)
 * Apart from those two, this function neither sets nor clears the last error.
 */
VELMOR_API int32_t velmor_decode_fast_handle(const velmor_fast_decoder* decoder, const uint8_t* syndrome,
                                             size_t syndrome_len, velmor_scratch* scratch,
                                             uint8_t* correction);

/*
 * Creates an empty scratch.  It grows to the largest decoder it serves and
 * may be used with any decoder handle, one call at a time.  Returns NULL
 * only when memory runs out.  Free it with velmor_free_scratch.
 */
VELMOR_API velmor_scratch* velmor_create_scratch(void);

/* Releases a scratch.  NULL is ignored. */
VELMOR_API void velmor_free_scratch(velmor_scratch* scratch);

/*
 * The calling thread's last error message as a NUL-terminated string, or
 * NULL when the thread has none (no failure yet, or the last velmor_decode_fast
 * / velmor_decode_fast_batch call succeeded).  Reading does not clear it.
 * The string belongs to the library: it stays valid until this thread calls
 * velmor_last_error_message again or ends, so copy it if you need it longer.
 * Each call returns a fresh copy.  A message that contains a NUL byte is
 * returned as "<error message contained NUL>".
 */
VELMOR_API const char* velmor_last_error_message(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMOR_DECODER_V3_H */
