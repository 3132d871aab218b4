/* The C interface as a C program sees it: creation, the decode calls and
 * their return codes, and the last-error rules. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velmor_decoder_v3.h"

/* Counts failed checks across all tests. A failure does not stop the remaining checks, and main
   returns 1 when the count is not zero. */
static int failures = 0;

/* Records a failure with the file, line and condition text, then carries on. The do/while(0)
   wrapper makes the macro behave as one statement after an if. */
#define CHECK(cond)                                                         \
    do {                                                                    \
        if (!(cond)) {                                                      \
            fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                     \
        }                                                                   \
    } while (0)

/* Compares the thread's last error with expected, where NULL means no message is expected. Reading
   it also releases the copy handed out by the previous read. */
static void check_error_text(const char* expected, int line) {
    const char* got = velmor_last_error_message();
    if (expected == NULL && got != NULL) {
        fprintf(stderr, "line %d: expected no last error, got \"%s\"\n", line, got);
        ++failures;
    } else if (expected != NULL && (got == NULL || strcmp(got, expected) != 0)) {
        /* Quote marks are printed only around a real text, so a missing message shows as a bare
           NULL. */
        fprintf(stderr, "line %d: expected last error \"%s\", got %s%s%s\n", line, expected, got ? "\"" : "",
                got ? got : "NULL", got ? "\"" : "");
        ++failures;
    }
}
/* Passes the caller's line, so a failure points at the check that made it. */
#define CHECK_ERROR(expected) check_error_text((expected), __LINE__)

/* Deterministic generator so failures reproduce. */
static uint64_t rng_state = 0x9e3779b97f4a7c15ull;
/* One xorshift step on the 64-bit state, returning its upper bits; the fixed seed makes every run
   draw the same errors. */
static uint32_t next_u32(void) {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return (uint32_t)(rng_state >> 11);
}

/* Two checks, {0,1} and {1,2}, of width 2 over qubits 0 to 2, so qubit 1 is in both. */
static const uint32_t REP3[] = {0, 1, 1, 2};           /* repetition code, 3 qubits */
/* Three checks: {0,1}, {1,2} and {1,3}. Qubit 1 sits in more than two checks, which the reject
   policy refuses. */
static const uint32_t HYPER[] = {0, 1, 1, 2, 1, 3};    /* qubit 1 in three checks */

/* ------------------------------------------------------------------------ */

struct create_case {
    const char* name;
    const uint32_t* checks;
    size_t n_checks, row_width, n_qubits;
    /* Passed on unchanged, including the invalid values 2 and -1. */
    int32_t policy;
    /* 1 when creation should return a handle, 0 when it should return NULL. */
    int expect_handle;
};

static void test_create_table(void) {
    /* One check that lists qubit 3 twice; the table expects it to be accepted. */
    static const uint32_t self_loop[] = {3, 3};
    static const uint32_t u32_max[] = {0, 4294967295u};
    /* Qubit 0 appears twice in check 0 and once in check 1; the table expects a refusal. */
    static const uint32_t twice_then_once[] = {0, 0, 0, 1};
    const struct create_case cases[] = {
        {"repetition code", REP3, 2, 2, 3, 0, 1},
        {"index 2 not below n_qubits 2", REP3, 2, 2, 2, 0, 0},
        {"extra qubits in no check", REP3, 2, 2, 10, 0, 1},
        {"policy 2", REP3, 2, 2, 3, 2, 0},
        {"policy -1", REP3, 2, 2, 3, -1, 0},
        {"null checks", NULL, 2, 2, 3, 0, 0},
        {"row_width 0", REP3, 2, 0, 3, 0, 0},
        {"n_checks 0", REP3, 0, 2, 3, 0, 0},
        {"hyperedge under reject", HYPER, 3, 2, 4, 0, 0},
        {"hyperedge under best effort", HYPER, 3, 2, 4, 1, 1},
        {"qubit listed twice in one check and once elsewhere", twice_then_once, 2, 2, 2, 0, 0},
        {"self loop", self_loop, 1, 2, 4, 0, 1},
        {"index u32::MAX", u32_max, 1, 2, SIZE_MAX, 1, 0},
        /* Refused before the matrix is read: the array is far shorter. */
        {"entry count overflows", REP3, SIZE_MAX / 2 + 1, 2, 3, 0, 0},
    };
    /* Every case is freed whatever the result, which also frees NULL for the refused ones. */
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const struct create_case* c = &cases[i];
        velmor_fast_decoder* d =
            velmor_fast_decoder_create_ex(c->checks, c->n_checks, c->row_width, c->n_qubits, c->policy);
        if ((d != NULL) != c->expect_handle) {
            fprintf(stderr, "create case '%s': expected %s\n", c->name, c->expect_handle ? "a handle" : "NULL");
            ++failures;
        }
        velmor_fast_decoder_free(d);
    }
    /* The plain constructor is policy 0. */
    velmor_fast_decoder* d = velmor_fast_decoder_create(HYPER, 3, 2, 4);
    CHECK(d == NULL);
    d = velmor_fast_decoder_create(REP3, 2, 2, 3);
    CHECK(d != NULL);
    velmor_fast_decoder_free(d);
    /* Both free functions accept NULL. */
    velmor_fast_decoder_free(NULL);
    velmor_free_scratch(NULL);
}

/* The handle keeps its own copy of the matrix. */
static void test_create_copies_matrix(void) {
    uint32_t checks[] = {0, 1, 1, 2};
    velmor_fast_decoder* d = velmor_fast_decoder_create(checks, 2, 2, 3);
    /* Overwriting every entry after creation would break decoding if the handle still read this
       array. */
    memset(checks, 0xff, sizeof checks);
    uint8_t syn[2] = {0, 1}, cor[3] = {9, 9, 9};
    CHECK(velmor_decode_fast(d, syn, 2, cor, 3) == VELMOR_OK);
    /* Only check 1 = {1,2} fires, and qubit 2 is the one qubit that lies in check 1 alone, so the
       correction flips qubit 2. */
    CHECK(cor[0] == 0 && cor[1] == 0 && cor[2] == 1);
    velmor_fast_decoder_free(d);
}

/* ------------------------------------------------------------------------ */

struct decode_case {
    uint8_t syndrome[2];
    uint8_t expected[3];
};

static void test_decode_repetition_code(void) {
    /* Bit 0 of each byte counts: 2 is no defect, 3 is one. */
    const struct decode_case cases[] = {
        {{0, 0}, {0, 0, 0}}, {{1, 0}, {1, 0, 0}}, {{1, 1}, {0, 1, 0}},
        {{0, 1}, {0, 0, 1}}, {{2, 3}, {0, 0, 1}}, {{3, 2}, {1, 0, 0}},
    };
    velmor_fast_decoder* d = velmor_fast_decoder_create(REP3, 2, 2, 3);
    velmor_scratch* s = velmor_create_scratch();
    CHECK(d != NULL && s != NULL);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* The value 7 marks any byte the decoder failed to write. */
        uint8_t a[3] = {7, 7, 7}, b[3] = {7, 7, 7}, c[3] = {7, 7, 7};
        CHECK(velmor_decode_fast(d, cases[i].syndrome, 2, a, 3) == VELMOR_OK);
        /* The same syndrome goes through all three entry points, which must agree. Batch size 1
           treats the 2-byte syndrome as one row. */
        CHECK(velmor_decode_fast_handle(d, cases[i].syndrome, 2, s, b) == VELMOR_OK);
        CHECK(velmor_decode_fast_batch(d, cases[i].syndrome, 1, c) == VELMOR_OK);
        CHECK(memcmp(a, cases[i].expected, 3) == 0);
        CHECK(memcmp(b, cases[i].expected, 3) == 0);
        CHECK(memcmp(c, cases[i].expected, 3) == 0);
    }
    /* The last call of each round is a successful batch decode, which clears the message, so none
       remains. */
    CHECK_ERROR(NULL);
    velmor_free_scratch(s);
    velmor_fast_decoder_free(d);
}

/* ------------------------------------------------------------------------ */

static void test_error_codes_and_messages(void) {
    velmor_fast_decoder* d = velmor_fast_decoder_create(REP3, 2, 2, 3);
    velmor_scratch* s = velmor_create_scratch();
    /* syn and cor are one byte longer than the code needs, so the length-mismatch calls stay
       inside the buffers. */
    uint8_t syn[3] = {1, 0, 0};
    uint8_t cor[4] = {5, 5, 5, 5};
    const uint8_t untouched[4] = {5, 5, 5, 5};

    CHECK(velmor_decode_fast(d, NULL, 2, cor, 3) == VELMOR_ERR_NULL_POINTER);
    /* decoder=false means not null: only syndrome was NULL. */
    CHECK_ERROR("velmor_decode_fast: null pointer (decoder=false, syndrome=true, correction=false)");
    CHECK(velmor_decode_fast(NULL, syn, 2, NULL, 3) == VELMOR_ERR_NULL_POINTER);
    CHECK_ERROR("velmor_decode_fast: null pointer (decoder=true, syndrome=false, correction=true)");

    CHECK(velmor_decode_fast(d, syn, 3, cor, 3) == VELMOR_ERR_LENGTH_MISMATCH);
    CHECK_ERROR("velmor_decode_fast: length mismatch (syndrome_len=3 != n_checks=2, or correction_len=3 != "
                "n_qubits=3)");
    CHECK(velmor_decode_fast(d, syn, 2, cor, 4) == VELMOR_ERR_LENGTH_MISMATCH);
    CHECK_ERROR("velmor_decode_fast: length mismatch (syndrome_len=2 != n_checks=2, or correction_len=4 != "
                "n_qubits=3)");
    /* Neither failure wrote to cor. */
    CHECK(memcmp(cor, untouched, 4) == 0);

    /* The handle path reports by code alone and leaves the last error as it was. */
    CHECK(velmor_decode_fast_handle(d, NULL, 2, s, cor) == VELMOR_ERR_NULL_POINTER);
    CHECK(velmor_decode_fast_handle(d, syn, 2, NULL, cor) == VELMOR_ERR_NULL_POINTER);
    CHECK(velmor_decode_fast_handle(NULL, syn, 2, s, cor) == VELMOR_ERR_NULL_POINTER);
    CHECK(velmor_decode_fast_handle(d, syn, 2, s, NULL) == VELMOR_ERR_NULL_POINTER);
    CHECK(velmor_decode_fast_handle(d, syn, 3, s, cor) == VELMOR_ERR_LENGTH_MISMATCH);
    CHECK(velmor_decode_fast_handle(d, syn, 1, s, cor) == VELMOR_ERR_LENGTH_MISMATCH);
    CHECK(memcmp(cor, untouched, 4) == 0);
    /* This is still the message from the last decode_fast failure, since the handle errors set
       none. */
    CHECK_ERROR("velmor_decode_fast: length mismatch (syndrome_len=2 != n_checks=2, or correction_len=4 != "
                "n_qubits=3)");
    CHECK(velmor_decode_fast_handle(d, syn, 2, s, cor) == VELMOR_OK);
    /* Syndrome {1,0} flips qubit 0. cor[3] keeps 5 because the handle path writes exactly n_qubits
       = 3 bytes. */
    CHECK(cor[0] == 1 && cor[1] == 0 && cor[2] == 0 && cor[3] == 5);
    CHECK_ERROR("velmor_decode_fast: length mismatch (syndrome_len=2 != n_checks=2, or correction_len=4 != "
                "n_qubits=3)");

    /* Creation never touches the last error either. */
    velmor_fast_decoder_free(velmor_fast_decoder_create(REP3, 2, 2, 2));
    velmor_fast_decoder_free(velmor_fast_decoder_create(REP3, 2, 2, 3));
    CHECK_ERROR("velmor_decode_fast: length mismatch (syndrome_len=2 != n_checks=2, or correction_len=4 != "
                "n_qubits=3)");

    /* Batch: null pointers (batch_size 0 included), then the overflow checks. */
    CHECK(velmor_decode_fast_batch(d, NULL, 0, cor) == VELMOR_ERR_NULL_POINTER);
    CHECK_ERROR("velmor_decode_fast_batch: null pointer (decoder=false, syndromes=true, corrections_out=false)");
    CHECK(velmor_decode_fast_batch(NULL, syn, 1, NULL) == VELMOR_ERR_NULL_POINTER);
    CHECK_ERROR("velmor_decode_fast_batch: null pointer (decoder=true, syndromes=false, corrections_out=true)");

    /* -3 comes before any byte is read or written: both buffers are tiny. */
    char expected[160];
    size_t big = SIZE_MAX / 2 + 1;
    /* big * 2 exceeds SIZE_MAX, so the n_checks product fails first, even though syn holds only 3
       bytes. */
    CHECK(velmor_decode_fast_batch(d, syn, big, cor) == VELMOR_ERR_SIZE_OVERFLOW);
    snprintf(expected, sizeof expected, "velmor_decode_fast_batch: batch_size %zu * n_checks 2 overflows size_t", big);
    CHECK_ERROR(expected);
    uint8_t sentinel[4] = {5, 5, 5, 5};
    big = SIZE_MAX / 3 + 1; /* x2 fits, x3 does not */
    /* Here the n_checks product fits, so the failure comes from the n_qubits product. */
    CHECK(velmor_decode_fast_batch(d, syn, big, sentinel) == VELMOR_ERR_SIZE_OVERFLOW);
    snprintf(expected, sizeof expected, "velmor_decode_fast_batch: batch_size %zu * n_qubits 3 overflows size_t", big);
    CHECK_ERROR(expected);
    CHECK(memcmp(sentinel, untouched, 4) == 0);

    /* Success clears. */
    CHECK(velmor_decode_fast_batch(d, syn, 0, sentinel) == VELMOR_OK);
    CHECK_ERROR(NULL);
    CHECK(memcmp(sentinel, untouched, 4) == 0);
    /* Sets a message again so the next successful single decode has one to clear. */
    CHECK(velmor_decode_fast(d, NULL, 2, cor, 3) == VELMOR_ERR_NULL_POINTER);
    CHECK(velmor_last_error_message() != NULL);
    CHECK(velmor_decode_fast(d, syn, 2, cor, 3) == VELMOR_OK);
    CHECK_ERROR(NULL);

    velmor_free_scratch(s);
    velmor_fast_decoder_free(d);
}

static void test_last_error_copies(void) {
    velmor_fast_decoder* d = velmor_fast_decoder_create(REP3, 2, 2, 3);
    uint8_t syn[2] = {0, 0}, cor[3];
    /* syndrome_len 1 against 2 checks sets a length-mismatch message. */
    CHECK(velmor_decode_fast(d, syn, 1, cor, 3) == VELMOR_ERR_LENGTH_MISMATCH);
    const char* first = velmor_last_error_message();
    char saved[200];
    CHECK(first != NULL);
    /* The text is saved because the next read releases the copy that first points to. */
    snprintf(saved, sizeof saved, "%s", first ? first : "");
    const char* second = velmor_last_error_message();
    /* The new copy is allocated before the old one is released, so the pointers differ. */
    CHECK(second != NULL && second != first);
    CHECK(second != NULL && strcmp(second, saved) == 0);
    /* Reading does not clear it. */
    CHECK(velmor_last_error_message() != NULL);
    velmor_fast_decoder_free(d);
}

/* ------------------------------------------------------------------------ */

/* The toric code's vertex checks: L*L checks of weight 4 over 2*L*L qubits,
 * every qubit in exactly two checks, so every correction must reproduce the
 * syndrome of any error. */
static uint32_t* toric_checks(size_t L) {
    /* L*L rows of 4 entries. Qubits 0 to L*L-1 are the horizontal edges and L*L to 2*L*L-1 the
       vertical ones. */
    uint32_t* m = malloc(L * L * 4 * sizeof *m);
    for (size_t y = 0; y < L; ++y)
        for (size_t x = 0; x < L; ++x) {
            uint32_t* row = m + (y * L + x) * 4;
            row[0] = (uint32_t)(y * L + x);                              /* right edge */
            /* Adding L-1 before the modulus steps back with wrap-around without going below zero
               on unsigned values. For L = 5, vertex (0,0) gets the row {0, 4, 25, 45}. */
            row[1] = (uint32_t)(y * L + (x + L - 1) % L);                 /* left edge */
            row[2] = (uint32_t)(L * L + y * L + x);                      /* up edge */
            row[3] = (uint32_t)(L * L + ((y + L - 1) % L) * L + x);       /* down edge */
        }
    return m;
}

static void syndrome_of(const uint32_t* checks, size_t n_checks, size_t row_width, const uint8_t* err,
                        uint8_t* syn) {
    for (size_t c = 0; c < n_checks; ++c) {
        uint8_t s = 0;
        /* Each check is the XOR of the error bits it lists, so a qubit listed twice cancels out. */
        for (size_t k = 0; k < row_width; ++k) s ^= err[checks[c * row_width + k]];
        syn[c] = s;
    }
}

/* Batch rows equal single decodes, both equal the handle path, and every
 * correction explains its syndrome; batch sizes around the pool's splits. */
static void test_batch_equals_single_decodes(void) {
    /* L = 5 gives 25 checks and 50 qubits, matching the fixed arrays below. */
    const size_t L = 5, n_checks = L * L, n_qubits = 2 * L * L;
    uint32_t* checks = toric_checks(L);
    velmor_fast_decoder* d = velmor_fast_decoder_create(checks, n_checks, 4, n_qubits);
    velmor_scratch* s = velmor_create_scratch();
    CHECK(d != NULL && s != NULL);
    /* The sizes fall on both sides of 32 and 64, plus one single shot and one large batch. */
    const size_t sizes[] = {1, 31, 32, 64, 65, 300};
    for (size_t t = 0; t < sizeof sizes / sizeof sizes[0]; ++t) {
        size_t batch = sizes[t];
        uint8_t* syn = malloc(batch * n_checks);
        uint8_t* out = malloc(batch * n_qubits);
        uint8_t err[50], one[50], two[50], check[25];
        /* Filling out with 0xAA makes any byte the batch fails to write show up in the comparison. */
        memset(out, 0xAA, batch * n_qubits);
        for (size_t i = 0; i < batch; ++i) {
            /* Each qubit is flipped with a chance of about 8 in 100. */
            for (size_t q = 0; q < n_qubits; ++q) err[q] = (next_u32() % 100) < 8;
            syndrome_of(checks, n_checks, 4, err, syn + i * n_checks);
        }
        CHECK(velmor_decode_fast_batch(d, syn, batch, out) == VELMOR_OK);
        for (size_t i = 0; i < batch; ++i) {
            CHECK(velmor_decode_fast(d, syn + i * n_checks, n_checks, one, n_qubits) == VELMOR_OK);
            CHECK(velmor_decode_fast_handle(d, syn + i * n_checks, n_checks, s, two) == VELMOR_OK);
            CHECK(memcmp(one, out + i * n_qubits, n_qubits) == 0);
            CHECK(memcmp(two, one, n_qubits) == 0);
            /* The correction is checked against the input syndrome rather than the sampled error,
               which it need not equal. */
            syndrome_of(checks, n_checks, 4, one, check);
            CHECK(memcmp(check, syn + i * n_checks, n_checks) == 0);
        }
        free(syn);
        free(out);
    }
    velmor_free_scratch(s);
    velmor_fast_decoder_free(d);
    free(checks);
}

/* One scratch serves decoders of different sizes in turn. */
static void test_scratch_across_decoders(void) {
    /* L = 4 gives 16 checks and 32 qubits. */
    uint32_t* big_checks = toric_checks(4);
    velmor_fast_decoder* big = velmor_fast_decoder_create(big_checks, 16, 4, 32);
    velmor_fast_decoder* small = velmor_fast_decoder_create(REP3, 2, 2, 3);
    velmor_scratch* s = velmor_create_scratch();
    uint8_t syn_big[16] = {0}, out_big[32], ref_big[32];
    /* Places defects at vertices (0,0) and (1,1). */
    syn_big[0] = syn_big[5] = 1;
    /* Alternating the small and large decoder on one scratch checks that state left by one does
       not change the other's results. */
    for (int round = 0; round < 3; ++round) {
        uint8_t syn[2] = {1, 0}, out[3];
        CHECK(velmor_decode_fast_handle(small, syn, 2, s, out) == VELMOR_OK);
        CHECK(out[0] == 1 && out[1] == 0 && out[2] == 0);
        CHECK(velmor_decode_fast_handle(big, syn_big, 16, s, out_big) == VELMOR_OK);
        /* The thread-scratch path gives the reference result for the big decoder. */
        CHECK(velmor_decode_fast(big, syn_big, 16, ref_big, 32) == VELMOR_OK);
        CHECK(memcmp(out_big, ref_big, 32) == 0);
    }
    velmor_free_scratch(s);
    velmor_fast_decoder_free(small);
    velmor_fast_decoder_free(big);
    free(big_checks);
}

/* Best effort: every correction reproduces the syndrome, or is all zero
 * when the system has no solution.  All 8 syndromes, and whole-byte
 * verification (3 repairs to bit 0). */
static void test_best_effort_verified(void) {
    /* Policy 1 is best effort, the only policy under which HYPER is accepted. */
    velmor_fast_decoder* d = velmor_fast_decoder_create_ex(HYPER, 3, 2, 4, 1);
    velmor_scratch* s = velmor_create_scratch();
    CHECK(d != NULL);
    uint8_t batch_in[8 * 3], batch_out[8 * 4];
    for (unsigned bits = 0; bits < 8; ++bits) {
        /* bits runs through all 8 syndromes of the 3 checks, one bit per check. */
        uint8_t syn[3] = {bits & 1, (bits >> 1) & 1, (bits >> 2) & 1};
        uint8_t cor[4], again[4], check[3];
        /* Each syndrome also becomes a row of an 8-shot batch, and its single-decode result
           becomes the expected batch output. */
        memcpy(batch_in + bits * 3, syn, 3);
        CHECK(velmor_decode_fast(d, syn, 3, cor, 4) == VELMOR_OK);
        CHECK(velmor_decode_fast_handle(d, syn, 3, s, again) == VELMOR_OK);
        CHECK(memcmp(cor, again, 4) == 0);
        memcpy(batch_out + bits * 4, cor, 4);
        syndrome_of(HYPER, 3, 2, cor, check);
        CHECK(memcmp(check, syn, 3) == 0); /* every syndrome of this code is reachable */
    }
    uint8_t out[8 * 4];
    CHECK(velmor_decode_fast_batch(d, batch_in, 8, out) == VELMOR_OK);
    CHECK(memcmp(out, batch_out, sizeof out) == 0);
    /* Byte 3 mismatches whole-byte verification; the repair solves with bit 0. */
    uint8_t syn3[3] = {3, 0, 0}, cor3[4], check3[3];
    CHECK(velmor_decode_fast(d, syn3, 3, cor3, 4) == VELMOR_OK);
    syndrome_of(HYPER, 3, 2, cor3, check3);
    /* The correction's syndrome is {1,0,0}, so for byte 3 only bit 0 was honoured. */
    CHECK(check3[0] == 1 && check3[1] == 0 && check3[2] == 0);
    velmor_free_scratch(s);
    velmor_fast_decoder_free(d);
}

int main(void) {
    test_create_table();
    test_create_copies_matrix();
    test_decode_repetition_code();
    test_error_codes_and_messages();
    test_last_error_copies();
    test_batch_equals_single_decodes();
    test_scratch_across_decoders();
    test_best_effort_verified();
    /* The exit status is 1 when any check failed and 0 otherwise. */
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("velmor_c: all checks passed\n");
    return 0;
}
