/* Per-shot time of the C interface's decode paths: velmor_decode_fast (a fresh
 * work record per call), velmor_decode_fast_handle (one reused scratch) and
 * velmor_decode_fast_batch (all cores), on toric-code vertex checks with
 * random errors.
 *
 * Build and run (from the repository root, after building velmor_c in build/release):
 *   cc -O2 -std=c11 -Iinclude bench/bench_capi.c -Lbuild/release -lvelmor_c \
 *      -Wl,-rpath,$PWD/build/release -o /tmp/bench_capi && /tmp/bench_capi
 */
#define _POSIX_C_SOURCE 199309L
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "velmor_decoder_v3.h"

/* Seconds from the monotonic clock as a double, so differences between two calls are not moved by
   changes to the wall clock. */
static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* One xorshift state shared by every run and never reseeded, so each run() call continues the
   sequence where the previous one left off. */
static uint64_t rng = 0x2545F4914F6CDD1Dull;
static double uniform(void) {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    /* Keeps the top 53 bits of the state and scales them into [0, 1). */
    return (double)(rng >> 11) / 9007199254740992.0;
}

/* Best of `repeats` runs, in nanoseconds per shot. */
#define BEST_OF(repeats, body, shots, out)              \
    do {                                                \
        double best_ = 1e30;                            \
        for (int r_ = 0; r_ < (repeats); ++r_) {        \
            double t0_ = now_s();                       \
            body;                                       \
            double dt_ = now_s() - t0_;                 \
            if (dt_ < best_) best_ = dt_;               \
        }                                               \
        (out) = best_ / (double)(shots) * 1e9;          \
    } while (0)

static void run(size_t L, double p, size_t shots) {
    /* Qubits 0 to L*L-1 form one block and L*L to 2*L*L-1 the other; each check is a row of four
       indices, two taken from each block. */
    const size_t n_checks = L * L, n_qubits = 2 * L * L;
    uint32_t* checks = malloc(n_checks * 4 * sizeof *checks);
    for (size_t y = 0; y < L; ++y)
        for (size_t x = 0; x < L; ++x) {
            uint32_t* row = checks + (y * L + x) * 4;
            row[0] = (uint32_t)(y * L + x);
            /* Wrap-around neighbours: for L = 4, the check at x = 0, y = 0 gets the row {0, 3, 16,
               28}. Every qubit therefore lies in exactly two checks, which the default reject
               policy accepts. */
            row[1] = (uint32_t)(y * L + (x + L - 1) % L);
            row[2] = (uint32_t)(L * L + y * L + x);
            row[3] = (uint32_t)(L * L + ((y + L - 1) % L) * L + x);
        }
    velmor_fast_decoder* d = velmor_fast_decoder_create(checks, n_checks, 4, n_qubits);
    /* Zeroed because each syndrome byte is built by XOR-ing in the errors of its check's qubits. */
    uint8_t* syn = calloc(shots * n_checks, 1);
    uint8_t* out = malloc(shots * n_qubits);
    uint8_t* err = malloc(n_qubits);
    for (size_t i = 0; i < shots; ++i) {
        /* Each qubit flips independently with probability p. */
        for (size_t q = 0; q < n_qubits; ++q) err[q] = uniform() < p;
        for (size_t c = 0; c < n_checks; ++c)
            for (int k = 0; k < 4; ++k) syn[i * n_checks + c] ^= err[checks[c * 4 + k]];
    }
    /* One scratch serves every velmor_decode_fast_handle call below, so only its first use can
       grow it. */
    velmor_scratch* s = velmor_create_scratch();
    double fast_ns, handle_ns, batch_ns;
    /* Each of five passes decodes every shot; the fastest pass divided by shots gives ns per shot,
       and later passes overwrite out. */
    BEST_OF(5, for (size_t i = 0; i < shots; ++i)
                   velmor_decode_fast(d, syn + i * n_checks, n_checks, out + i * n_qubits, n_qubits),
            shots, fast_ns);
    BEST_OF(5, for (size_t i = 0; i < shots; ++i)
                   velmor_decode_fast_handle(d, syn + i * n_checks, n_checks, s, out + i * n_qubits),
            shots, handle_ns);
    /* Wall time of the whole parallel batch divided by shots, so this is not time per core. */
    BEST_OF(5, velmor_decode_fast_batch(d, syn, shots, out), shots, batch_ns);
    /* The x figure is decode_fast time over decode_fast_handle time; a value above 1 means the
       reused scratch is faster. */
    printf("toric L=%-3zu p=%.3f  %6zu shots | decode_fast %8.0f ns | decode_fast_handle %8.0f ns (x%.2f) | "
           "decode_fast_batch %7.0f ns/shot\n",
           L, p, shots, fast_ns, handle_ns, fast_ns / handle_ns, batch_ns);
    velmor_free_scratch(s);
    velmor_fast_decoder_free(d);
    free(checks);
    free(syn);
    free(out);
    free(err);
}

/* Shot counts shrink as L grows; each shot's syndrome has L*L bytes and its correction 2*L*L. */
int main(void) {
    run(4, 0.01, 20000);
    run(8, 0.01, 20000);
    run(8, 0.05, 20000);
    run(16, 0.01, 5000);
    run(16, 0.05, 5000);
    run(32, 0.01, 1000);
    run(32, 0.05, 1000);
    return 0;
}
