"""TwoStageDecoder: constructor errors in their order, stage choices, decodes against the manual
composition of two decoders on a CSS code, and the batch against single decodes."""
import numpy as np
import pytest

import velmor_decoder_v3 as vd
from codes import fortran, parity, strided, syndromes_of
from error_table import check_raises
from gil_release import released_during

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
T = vd.TwoStageDecoder
SMALL = [[0, 1], [1, 2], [0, 1, 2, 3], [2, 3], [4]]  # X, X, Z, Z, Z
TYPES = [True, True, False, False, False]
UNKNOWN = "unknown stage decoder: {}. Use blossom, sparse_blossom, unionfind, or bposd"
HYPEREDGE = ("UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
             "Qubit 0 participates in 3 checks (hyperedge).\n"
             "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
             "HyperedgePolicy::BestEffortVerified.\n(Codes from generate_surface_code_checks() contain weight-4 checks)")


def css_planar(d):
    """The distance-d planar surface code as the hypergraph product of two repetition codes:
    X checks [H (x) I | I (x) H^T], Z checks [I (x) H | H^T (x) I]."""
    h = np.zeros((d - 1, d), np.uint8)
    for i in range(d - 1):
        h[i, i] = h[i, i + 1] = 1
    hx = np.hstack([np.kron(h, np.eye(d, dtype=np.uint8)), np.kron(np.eye(d - 1, dtype=np.uint8), h.T)])
    hz = np.hstack([np.kron(np.eye(d, dtype=np.uint8), h), np.kron(h.T, np.eye(d - 1, dtype=np.uint8))])
    rows = lambda m: [np.flatnonzero(r).tolist() for r in m]  # noqa: E731
    return rows(hx), rows(hz), hx.shape[1]


# (call, exception, message, note)
ERRORS = [
    # Each construction row also breaks every later rule.
    (lambda: T([], [True], 2, "Matching", "worse"), ValueError, UNKNOWN.format("matching"), None),
    (lambda: T([], [True], 2, "uf", "MATCHÉ:1"), ValueError, UNKNOWN.format("matché"), None),
    (lambda: T([], [True], 2, "uf", "uf"), ValueError, "check_types length 1 != check_to_qubits length 0", None),
    (lambda: T([], [], 2), ValueError, "TwoStageDecoder needs both X and Z checks", None),
    (lambda: T([[0, 1], [1, 2]], [True, True]), ValueError, "TwoStageDecoder needs both X and Z checks", None),
    (lambda: T([[0, 1], [0, 2], [0, 3], [1, 2], [5]], [True] * 3 + [False] * 2, 6, "UF", "bposd"), ValueError,
     "UnionFind stage: " + HYPEREDGE, None),
    (lambda: T([[0, 1], [1, 2, 3], [2, 5]], [True, False, False], 3, "blossom", "unionfind"), ValueError,
     "UnionFind stage: Qubit index 5 >= n_qubits 3", None),
    (lambda: T([[0, 1], [1, 2, 3], [2, 5]], [True, False, False], 3, "blossom", "relay"), ValueError,
     "qubit index 5 >= n_qubits 3 (largest allowed index is 2)", None),
    # Conversions, in argument order.
    (lambda: T("ab", TYPES), TypeError, "Can't extract `str` to `Vec`", "check_to_qubits"),
    (lambda: T(SMALL, [1, 1, 0, 0, 0]), TypeError, "'int' object cannot be converted to 'PyBool'", "check_types"),
    (lambda: T(SMALL, "TTFFF"), TypeError, "Can't extract `str` to `Vec`", "check_types"),
    (lambda: T(SMALL, True), TypeError, None, "check_types"),
    (lambda: T(SMALL, TYPES, -1, "matching"), OverflowError, None, "n_qubits"),
    (lambda: T(SMALL, TYPES, None, None), TypeError, None, "x_decoder"),
    (lambda: T(SMALL, TYPES, None, "matching", b"uf"), TypeError, None, "z_decoder"),
    # decode: conversion, layout, length; batch: conversion, layout, width.
    (lambda: T(SMALL, TYPES).decode(np.zeros((1, 5), np.uint8)), TypeError, None, "syndrome"),
    (lambda: T(SMALL, TYPES).decode(strided(5)), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
    (lambda: T(SMALL, TYPES).decode(np.zeros(4, np.uint8)), ValueError, "Syndrome length mismatch: 4 != 5", None),
    (lambda: T(SMALL, TYPES).batch_decode(np.zeros(5, np.uint8)), TypeError, None, "syndromes"),
    (lambda: T(SMALL, TYPES).batch_decode(fortran((2, 5))), ValueError, f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
    (lambda: T(SMALL, TYPES).batch_decode(np.zeros((2, 4), np.uint8)), ValueError,
     "Expected shape (batch, 5), got [2, 4]", None),
]


@pytest.mark.parametrize("call,exc,message,note", ERRORS)
def test_errors(call, exc, message, note):
    check_raises(call, exc, message, note)


def test_signatures_docstrings_and_properties():
    assert T.__text_signature__ == '(check_to_qubits, check_types, n_qubits=None, x_decoder="blossom", ' \
                                   'z_decoder="blossom")'
    assert T.decode.__text_signature__ == "($self, syndrome)"
    assert T.decode.__doc__.startswith("Decode a single syndrome (NumPy array).")
    assert T.batch_decode.__doc__ == ("Batch decode (NumPy 2D array, shape `(batch, n_checks)`).\n\nReuses one "
                                      "[`TwoStageScratch`] across the batch, so both matching stages\nrun heap-free "
                                      "after the first shot.")
    dec = T(SMALL, np.array(TYPES))  # NumPy booleans are booleans
    assert (dec.n_qubits, dec.n_checks) == (5, 5)
    assert T(SMALL, TYPES, 9).n_qubits == 9


# Each stage built directly, as the choice names it.
def blossom(checks, n):
    return vd.BlossomDecoder(checks, n, None)


STAGES = {
    "blossom": blossom,
    "blossom:7": blossom,
    "Sparse-Blossom": lambda c, n: vd.SparseBlossomDecoder(c, n),
    "UnionFind": lambda c, n: vd.FastUnionFindDecoder(c, n),
    "bp-osd": lambda c, n: vd.BPOSDDecoder(c, n, 0.05, "exact", 0),
    "bposd:0.01:2": lambda c, n: vd.BPOSDDecoder(c, n, 0.01, "exact", 2),
    "bposd:abc:+3": lambda c, n: vd.BPOSDDecoder(c, n, 0.05, "exact", 3),
    "relay:1e-3:1": lambda c, n: vd.BPOSDDecoder(c, n, 0.05, "exact", 1),  # "-" became "_": 0.05
}


@pytest.mark.parametrize("x_choice,z_choice", [
    ("blossom", "blossom"), ("blossom:7", "UnionFind"), ("Sparse-Blossom", "bp-osd"), ("bposd:0.01:2", "blossom"),
    ("UnionFind", "bposd:abc:+3"), ("relay:1e-3:1", "Sparse-Blossom"),
])
def test_decodes_equal_the_manual_composition(x_choice, z_choice):
    xs, zs, n = css_planar(5)
    dec = T(xs + zs, [True] * len(xs) + [False] * len(zs), n, x_choice, z_choice)
    first, second = STAGES[x_choice](xs, n), STAGES[z_choice](zs, n)
    hx, hz = parity(xs, n), parity(zs, n)
    errors = (np.random.default_rng(5).random((120, n)) < 0.04).astype(np.uint8)
    syn = np.hstack([syndromes_of(hx, errors), syndromes_of(hz, errors)])
    batch = dec.batch_decode(syn)
    for s, row in zip(syn, batch):
        c1 = first.decode(s[:len(xs)])
        c2 = second.decode(s[len(xs):] ^ syndromes_of(hz, c1[None])[0])
        assert np.array_equal(dec.decode(s), c1 ^ c2)
        assert np.array_equal(row, c1 ^ c2)
    # Stage 2 explains the Z part it was given, so the sum explains the Z checks.
    assert np.array_equal(syndromes_of(hz, batch), syn[:, len(xs):])


def test_empty_batch_and_a_qubit_in_no_z_check():
    dec = T(SMALL, TYPES, 6)  # qubit 5 lies in no check
    out = dec.batch_decode(np.zeros((0, 5), np.uint8))
    assert out.shape == (0, 6) and out.dtype == np.uint8
    # X defect at check 1 is explained by qubit 2 (to the boundary), which flips Z checks 0 and 1;
    # stage 2 answers that adjusted syndrome with qubit 2 or 3 (both lie in exactly those two).
    got = dec.decode(np.array([0, 1, 0, 0, 0], np.uint8)).tolist()
    assert got in ([0] * 6, [0, 0, 1, 1, 0, 0])


def test_batch_releases_the_lock():
    xs, zs, n = css_planar(7)
    dec = T(xs + zs, [True] * len(xs) + [False] * len(zs), n)
    syn = (np.random.default_rng(7).random((2000, len(xs) + len(zs))) < 0.05).astype(np.uint8)
    assert released_during(dec.batch_decode, syn) == ["The given array is already borrowed"]
