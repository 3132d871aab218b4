/* The C interface under threads: one decoder handle shared by threads that
 * run the batch call at the same time, and the per-thread last error. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmor_decoder_v3.h"

enum { L = 6, N_CHECKS = L * L, N_QUBITS = 2 * L * L, N_THREADS = 6, BATCH = 200, ROUNDS = 4 };

static velmor_fast_decoder* decoder;
static uint8_t syndromes[N_THREADS][BATCH * N_CHECKS];
static uint8_t expected[N_THREADS][BATCH * N_QUBITS];

/* Every thread waits here so that the batch calls overlap. */
static pthread_barrier_t start;

static uint32_t checks[N_CHECKS * 4];

static void build_toric_checks(void) {
    for (int y = 0; y < L; ++y)
        for (int x = 0; x < L; ++x) {
            uint32_t* row = checks + (y * L + x) * 4;
            row[0] = (uint32_t)(y * L + x);
            row[1] = (uint32_t)(y * L + (x + L - 1) % L);
            row[2] = (uint32_t)(L * L + y * L + x);
            row[3] = (uint32_t)(L * L + ((y + L - 1) % L) * L + x);
        }
}

struct worker_result {
    int mismatches;
    int bad_codes;
    int error_leaks;  /* another thread's last error seen here */
};

static void* batch_worker(void* arg) {
    const int t = (int)(intptr_t)arg;
    struct worker_result* r = calloc(1, sizeof *r);
    uint8_t* out = malloc(BATCH * N_QUBITS);
    uint8_t cor[N_QUBITS];
    /* Odd threads leave a failure behind; even threads must never see it. */
    if (t % 2) {
        if (velmor_decode_fast(decoder, syndromes[t], N_CHECKS + t, cor, N_QUBITS) != VELMOR_ERR_LENGTH_MISMATCH)
            ++r->bad_codes;
    }
    pthread_barrier_wait(&start);
    for (int round = 0; round < ROUNDS; ++round) {
        memset(out, 0xAA, BATCH * N_QUBITS);
        /* The handle path keeps an odd thread's last error alive across the batches. */
        if (t % 2) {
            velmor_scratch* s = velmor_create_scratch();
            if (velmor_decode_fast_handle(decoder, syndromes[t], N_CHECKS, s, cor) != VELMOR_OK) ++r->bad_codes;
            velmor_free_scratch(s);
            const char* msg = velmor_last_error_message();
            char want[200];
            snprintf(want, sizeof want,
                     "velmor_decode_fast: length mismatch (syndrome_len=%d != n_checks=%d, or correction_len=%d != "
                     "n_qubits=%d)",
                     N_CHECKS + t, N_CHECKS, N_QUBITS, N_QUBITS);
            if (!msg || strcmp(msg, want) != 0) ++r->error_leaks;
        } else if (velmor_last_error_message() != NULL) {
            ++r->error_leaks;
        }
        if (t % 2 == 0) {
            if (velmor_decode_fast_batch(decoder, syndromes[t], BATCH, out) != VELMOR_OK) ++r->bad_codes;
            if (memcmp(out, expected[t], BATCH * N_QUBITS) != 0) ++r->mismatches;
            if (velmor_last_error_message() != NULL) ++r->error_leaks;
        } else {
            /* Odd threads also batch, with a result that must not clear the other threads' errors. */
            uint8_t* mine = malloc(BATCH * N_QUBITS);
            if (velmor_decode_fast_batch(decoder, syndromes[t], BATCH, mine) != VELMOR_OK) ++r->bad_codes;
            if (memcmp(mine, expected[t], BATCH * N_QUBITS) != 0) ++r->mismatches;
            free(mine);
            /* Put the failure back for the next round's check. */
            velmor_decode_fast(decoder, syndromes[t], N_CHECKS + t, cor, N_QUBITS);
        }
    }
    free(out);
    return r;
}

int main(void) {
    build_toric_checks();
    decoder = velmor_fast_decoder_create(checks, N_CHECKS, 4, N_QUBITS);
    if (!decoder) {
        fprintf(stderr, "decoder creation failed\n");
        return 1;
    }
    /* Random errors, their syndromes, and the single-shot decodes as reference. */
    uint64_t state = 88172645463325252ull;
    for (int t = 0; t < N_THREADS; ++t)
        for (int i = 0; i < BATCH; ++i) {
            uint8_t err[N_QUBITS];
            for (int q = 0; q < N_QUBITS; ++q) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                err[q] = (state >> 20) % 100 < 6;
            }
            uint8_t* syn = syndromes[t] + i * N_CHECKS;
            for (int c = 0; c < N_CHECKS; ++c) {
                syn[c] = 0;
                for (int k = 0; k < 4; ++k) syn[c] ^= err[checks[c * 4 + k]];
            }
            if (velmor_decode_fast(decoder, syn, N_CHECKS, expected[t] + i * N_QUBITS, N_QUBITS) != VELMOR_OK) {
                fprintf(stderr, "reference decode failed\n");
                return 1;
            }
        }

    pthread_barrier_init(&start, NULL, N_THREADS);
    pthread_t threads[N_THREADS];
    for (int t = 0; t < N_THREADS; ++t) pthread_create(&threads[t], NULL, batch_worker, (void*)(intptr_t)t);
    int failures = 0;
    for (int t = 0; t < N_THREADS; ++t) {
        struct worker_result* r;
        pthread_join(threads[t], (void**)&r);
        if (r->mismatches || r->bad_codes || r->error_leaks) {
            fprintf(stderr, "thread %d: %d batch mismatches, %d unexpected codes, %d last-error leaks\n", t,
                    r->mismatches, r->bad_codes, r->error_leaks);
            ++failures;
        }
        free(r);
    }
    pthread_barrier_destroy(&start);
    /* The main thread's own last error was cleared by its last success. */
    if (velmor_last_error_message() != NULL) {
        fprintf(stderr, "main thread sees a last error\n");
        ++failures;
    }
    velmor_fast_decoder_free(decoder);
    if (failures) return 1;
    printf("velmor_c_threads: all checks passed\n");
    return 0;
}
