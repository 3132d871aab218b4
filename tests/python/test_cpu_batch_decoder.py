"""CPUBatchDecoder: the error table with its check order, and agreement of decode and the
three batch methods row by row (pool-size boundaries, weighted and unweighted)."""
import gc

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from error_table import check_raises

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
REP = [[0, 1], [1, 2], [2, 3]]  # 3 checks, 4 qubits
BATCH_METHODS = ["batch_decode_par", "batch_decode_pooled", "batch_decode_simd"]


def fortran(shape):
    return np.zeros(shape, dtype=np.uint8, order="F")


def strided(n):
    return np.zeros(2 * n, dtype=np.uint8)[::2]


def toric_vertex_checks(L):
    """Weight-4 vertex checks of the L x L toric code: every qubit in exactly two checks."""
    h = lambda x, y: (y % L) * L + (x % L)
    v = lambda x, y: L * L + (y % L) * L + (x % L)
    return [[h(x, y), h(x - 1, y), v(x, y), v(x, y - 1)] for y in range(L) for x in range(L)]


def syndromes_of(checks, errors):
    H = np.zeros((len(checks), errors.shape[1]), dtype=np.int64)
    for c, qs in enumerate(checks):
        for q in qs:
            H[c, q] ^= 1
    return (errors.astype(np.int64) @ H.T % 2).astype(np.uint8)


def batch(method, arr):
    return getattr(vd.CPUBatchDecoder(REP), method)(arr)


# (call, exception, message, note)
ERRORS = [
    (lambda: vd.CPUBatchDecoder([]), ValueError, "check_to_qubits must be non-empty", None),
    (lambda: vd.CPUBatchDecoder([[0, 1], []]), ValueError, "All checks must be non-empty", None),
    (lambda: vd.CPUBatchDecoder([[0, 0], [0]]), ValueError,
     "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
     "Qubit 0 participates in 3 checks (hyperedge).\n"
     "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
     "HyperedgePolicy::BestEffortVerified.\n(Codes from generate_surface_code_checks() contain weight-4 checks)",
     None),
    (lambda: vd.CPUBatchDecoder(REP, 3), ValueError, "Qubit index 3 >= n_qubits 3", None),
    (lambda: vd.CPUBatchDecoder(REP, None, [1, 1, float("nan"), 1]), ValueError,
     "qubit_weights[2] is NaN — weights must be finite", None),
    (lambda: vd.CPUBatchDecoder(REP, None, [1, 1]), ValueError, "qubit_weights length 2 != n_qubits 4", None),
    (lambda: vd.CPUBatchDecoder(REP, None, "abcd"), TypeError, "Can't extract `str` to `Vec`", "edge_weights"),
    (lambda: vd.CPUBatchDecoder(REP, None, 5), TypeError, None, "edge_weights"),
    (lambda: vd.CPUBatchDecoder(REP, "4"), TypeError, None, "n_qubits"),
    (lambda: vd.CPUBatchDecoder([[0, -1]]), OverflowError, "out of range integral type conversion attempted",
     "check_to_qubits"),
    # decode: conversion, contiguity, length.
    (lambda: vd.CPUBatchDecoder(REP).decode(np.zeros((1, 3), np.uint8)), TypeError, None, "syndrome"),
    (lambda: vd.CPUBatchDecoder(REP).decode(np.zeros(3, np.float64)), TypeError, None, "syndrome"),
    (lambda: vd.CPUBatchDecoder(REP).decode(strided(3)), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
    (lambda: vd.CPUBatchDecoder(REP).decode(strided(4)), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
    (lambda: vd.CPUBatchDecoder(REP).decode(np.zeros(2, np.uint8)), ValueError, "Syndrome length 2 != n_checks 3",
     None),
    (lambda: vd.CPUBatchDecoder(REP).decode(strided(0)), ValueError, "Syndrome length 0 != n_checks 3", None),
] + [
    case
    for m in BATCH_METHODS
    for case in [
        # conversion, contiguity, then shape (also for empty arrays).
        (lambda m=m: batch(m, np.zeros(3, np.uint8)), TypeError, None, "syndromes"),
        (lambda m=m: batch(m, np.zeros((1, 3), np.int8)), TypeError, None, "syndromes"),
        (lambda m=m: batch(m, fortran((2, 3))), ValueError, f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
        (lambda m=m: batch(m, fortran((2, 7))), ValueError, f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
        (lambda m=m: batch(m, np.zeros((2, 7), np.uint8)), ValueError, "Expected shape (batch, 3), got [2, 7]", None),
        (lambda m=m: batch(m, np.zeros((0, 4), np.uint8)), ValueError, "Expected shape (batch, 3), got [0, 4]", None),
        (lambda m=m: batch(m, fortran((0, 2))), ValueError, "Expected shape (batch, 3), got [0, 2]", None),
    ]
]


@pytest.mark.parametrize("call,exc,message,note", ERRORS)
def test_errors(call, exc, message, note):
    check_raises(call, exc, message, note)


def test_properties_and_docstrings():
    d = vd.CPUBatchDecoder(REP)
    assert (d.n_checks, d.n_qubits, d.is_weighted) == (3, 4, False)
    assert vd.CPUBatchDecoder(REP, 9, [2.0] * 9).is_weighted is True
    assert vd.CPUBatchDecoder.__text_signature__ == "(check_to_qubits, n_qubits=None, edge_weights=None)"
    assert vd.CPUBatchDecoder.__doc__ == ""
    assert vd.CPUBatchDecoder.is_weighted.__doc__ == "True iff this decoder grows with per-mechanism weights (UF-01)."
    assert vd.CPUBatchDecoder.decode.__doc__ == "`decode(syndrome: np.ndarray) -> np.ndarray` — single-syndrome decode."
    assert vd.CPUBatchDecoder.batch_decode_pooled.__doc__ == (
        "Internally allocates the buffer pool and output — convenient Python API.")
    for m in BATCH_METHODS:
        assert getattr(vd.CPUBatchDecoder, m).__text_signature__ == "($self, syndromes)"
    for m in ["batch_decode_par", "batch_decode_simd"]:
        assert getattr(vd.CPUBatchDecoder, m).__doc__ is None


def test_worked_examples():
    d = vd.CPUBatchDecoder([[0, 1], [1, 2]])
    syn = np.array([[1, 0], [1, 1], [0, 1], [0, 0], [3, 2]], np.uint8)
    want = [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0], [1, 0, 0]]
    assert [d.decode(s).tolist() for s in syn] == want
    for m in BATCH_METHODS:
        assert getattr(d, m)(syn).tolist() == want
    w = vd.CPUBatchDecoder([[0, 1], [1, 2]], None, [1.0, 1.0, 1.0])
    assert w.decode(np.array([0, 1], np.uint8)).tolist() == [1, 1, 0]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("rows", [0, 1, 31, 32, 63, 64, 65, 130])
def test_batch_methods_equal_decode(rng, weighted, rows):
    checks = toric_vertex_checks(4)
    n_qubits = 32 + 3  # three qubits in no check are never flipped
    weights = list(rng.uniform(0.1, 5.0, n_qubits)) if weighted else None
    d = vd.CPUBatchDecoder(checks, n_qubits, weights)
    errors = (rng.random((rows, n_qubits)) < 0.08).astype(np.uint8)
    syn = syndromes_of(checks, errors)
    single = np.array([d.decode(s) for s in syn], np.uint8).reshape(rows, n_qubits)
    for m in BATCH_METHODS:
        out = getattr(d, m)(syn)
        assert out.dtype == np.uint8 and out.shape == (rows, n_qubits) and out.flags.c_contiguous
        np.testing.assert_array_equal(out, single, err_msg=m)
    assert not single[:, 32:].any()
    np.testing.assert_array_equal(syndromes_of(checks, single), syn)
    ref = vd.UnionFindDecoder(checks, n_qubits, edge_weights=weights)
    np.testing.assert_array_equal(single, ref.batch_decode(syn))


def test_pooled_record_reuse_across_graph_sizes():
    # Row 64 reuses row 0's record; the thread's record used by decode moves between graphs.
    small = vd.CPUBatchDecoder([[0, 1], [1, 2]])
    big = vd.CPUBatchDecoder(toric_vertex_checks(6))
    rng = np.random.default_rng(5)
    syn = syndromes_of(toric_vertex_checks(6), (rng.random((65, 72)) < 0.1).astype(np.uint8))
    for _ in range(2):
        assert small.decode(np.array([1, 1], np.uint8)).tolist() == [0, 1, 0]
        np.testing.assert_array_equal(big.batch_decode_pooled(syn)[64], big.decode(syn[64]))
        np.testing.assert_array_equal(big.batch_decode_simd(syn)[64], big.decode(syn[64]))


def test_results_outlive_the_decoder():
    d = vd.CPUBatchDecoder(REP)
    out = d.batch_decode_par(np.array([[1, 0, 0]] * 70, np.uint8))
    del d
    gc.collect()
    out[0, 0] ^= 1  # writeable
    assert out[1].tolist() == [1, 0, 0, 0] and out[0].tolist() == [0, 0, 0, 0]


def test_empty_batches():
    d = vd.CPUBatchDecoder(REP)
    for m in BATCH_METHODS:
        assert getattr(d, m)(np.zeros((0, 3), np.uint8)).shape == (0, 4)
        assert getattr(d, m)(fortran((0, 3))).shape == (0, 4)
