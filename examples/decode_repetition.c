/* Decode a distance-7 repetition code through the C interface.
 *
 * Build and run (from the repository root, after building the library):
 *   cc -std=c11 -Iinclude examples/decode_repetition.c -Lbuild/release -lvelmor_c \
 *      -Wl,-rpath,$PWD/build/release -o decode_repetition && ./decode_repetition
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmor_decoder_v3.h"

#define DISTANCE 7
#define N_CHECKS (DISTANCE - 1)
#define N_QUBITS DISTANCE

static void print_bits(const char* label, const uint8_t* bits, size_t n) {
    printf("%-12s", label);
    for (size_t i = 0; i < n; ++i) printf("%u", (unsigned)bits[i]);
    printf("\n");
}

int main(void) {
    /* Check i compares qubits i and i + 1: one row of two indices per check. */
    uint32_t checks[N_CHECKS * 2];
    for (uint32_t i = 0; i < N_CHECKS; ++i) {
        checks[2 * i] = i;
        checks[2 * i + 1] = i + 1;
    }
    velmor_fast_decoder* decoder = velmor_fast_decoder_create(checks, N_CHECKS, 2, N_QUBITS);
    if (!decoder) {
        fprintf(stderr, "could not create the decoder\n");
        return 1;
    }

    /* Flip qubits 2 and 3 and measure the checks. */
    uint8_t error[N_QUBITS] = {0, 0, 1, 1, 0, 0, 0};
    uint8_t syndrome[N_CHECKS];
    for (int i = 0; i < N_CHECKS; ++i) syndrome[i] = error[i] ^ error[i + 1];

    uint8_t correction[N_QUBITS];
    int32_t rc = velmor_decode_fast(decoder, syndrome, N_CHECKS, correction, N_QUBITS);
    if (rc != VELMOR_OK) {
        const char* msg = velmor_last_error_message();
        fprintf(stderr, "decode failed (%d): %s\n", rc, msg ? msg : "(no message)");
        velmor_fast_decoder_free(decoder);
        return 1;
    }
    print_bits("error", error, N_QUBITS);
    print_bits("syndrome", syndrome, N_CHECKS);
    print_bits("correction", correction, N_QUBITS);

    /* A decode loop reuses one scratch, so it allocates nothing once warm.  Decode every
     * error pattern and count, by error weight, those left with a logical flip (the
     * residual e ^ c is then all ones instead of all zeros). */
    velmor_scratch* scratch = velmor_create_scratch();
    unsigned total[N_QUBITS + 1] = {0}, logical[N_QUBITS + 1] = {0};
    for (unsigned pattern = 0; pattern < (1u << N_QUBITS); ++pattern) {
        uint8_t e[N_QUBITS], s[N_CHECKS], c[N_QUBITS];
        int weight = 0, residual = 0;
        for (int q = 0; q < N_QUBITS; ++q) weight += e[q] = (pattern >> q) & 1;
        for (int i = 0; i < N_CHECKS; ++i) s[i] = e[i] ^ e[i + 1];
        rc = velmor_decode_fast_handle(decoder, s, N_CHECKS, scratch, c);
        if (rc != VELMOR_OK) {
            fprintf(stderr, "decode failed (%d)\n", rc);
            return 1;
        }
        for (int q = 0; q < N_QUBITS; ++q) residual += e[q] ^ c[q];
        ++total[weight];
        logical[weight] += residual == N_QUBITS;
    }
    printf("error weight  patterns  logical failures\n");
    for (int w = 0; w <= N_QUBITS; ++w) printf("%12d  %8u  %16u\n", w, total[w], logical[w]);

    /* The same syndromes as one batch. */
    uint8_t batch_syn[3 * N_CHECKS] = {0};
    uint8_t batch_out[3 * N_QUBITS];
    batch_syn[0] = 1;                    /* shot 0: a flip at the left end */
    memcpy(batch_syn + N_CHECKS, syndrome, N_CHECKS);  /* shot 1: the error above */
    batch_syn[2 * N_CHECKS + N_CHECKS - 1] = 1;        /* shot 2: a flip at the right end */
    rc = velmor_decode_fast_batch(decoder, batch_syn, 3, batch_out);
    if (rc != VELMOR_OK) return 1;
    for (int i = 0; i < 3; ++i) {
        char label[16];
        snprintf(label, sizeof label, "shot %d", i);
        print_bits(label, batch_out + i * N_QUBITS, N_QUBITS);
    }

    velmor_free_scratch(scratch);
    velmor_fast_decoder_free(decoder);
    return 0;
}
