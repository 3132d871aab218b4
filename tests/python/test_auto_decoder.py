"""AutoDecoder: the backend rule's edge cases, decodes and batches equal to the chosen backend's
own, the strided and alignment contract with its messages, and access flags."""
import numpy as np
import pytest

import velmor_decoder_v3 as vd
from codes import aligned, fortran, misaligned, parity, planar, sample, strided, syndromes_of
from error_table import check_raises
from gil_release import released_during
from reentry import Reenter

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
A = vd.AutoDecoder
REP = [[0, 1], [1, 2], [2, 3], [3, 4]]  # 4 checks, 5 qubits
NAN = float("nan")
HYPEREDGE = ("UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
             "Qubit 0 participates in 3 checks (hyperedge).\n"
             "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
             "HyperedgePolicy::BestEffortVerified.\n(Codes from generate_surface_code_checks() contain weight-4 checks)")
THREE = [[0, 1], [0, 2], [0, 3], [1, 2, 3]]  # qubit 0 in three checks


def chain(n_qubits):
    return [[i, i + 1] for i in range(n_qubits - 1)]


# (checks, keyword arguments, backend_name)
SELECTION = [
    (REP, dict(is_qldpc=True), "BP-OSD"),
    (REP, dict(is_qldpc=True, distance=1, batch_size=5000, noise_rate=0.3), "BP-OSD"),
    (THREE, dict(is_qldpc=True), "BP-OSD"),
    (REP, dict(batch_size=1025), "CPUBatch"),
    (REP, dict(batch_size=1025, distance=1), "CPUBatch"),
    (REP, dict(batch_size=1024), "Blossom"),
    (chain(16), dict(distance=3), "LookupTable"),
    (chain(17), dict(distance=3, noise_rate=0.01), "Blossom"),
    (chain(16), dict(distance=3, n_qubits=17), "Blossom"),
    (chain(16), dict(distance=4), "Blossom"),
    (REP, dict(distance=5, noise_rate=0.05), "FastUnionFind"),
    (REP, dict(distance=5, noise_rate=0.049), "Blossom"),
    (REP, dict(distance=5, noise_rate=NAN), "FastUnionFind"),
    (REP, dict(distance=13), "SparseBlossom"),
    (REP, dict(distance=12), "FastUnionFind"),
    (REP, dict(distance=6, noise_rate=0.0), "FastUnionFind"),
    (THREE, dict(distance=13, batch_size=2000), "SparseBlossom"),
    (THREE, dict(distance=13), "SparseBlossom"),
    (THREE, dict(distance=5), "Blossom"),
]


@pytest.mark.parametrize("checks,kwargs,name", SELECTION)
def test_backend_selection(checks, kwargs, name):
    assert A(checks, **kwargs).backend_name == name


# (call, exception, message, note)
ERRORS = [
    (lambda: A(THREE, distance=7), ValueError, HYPEREDGE, None),
    (lambda: A(THREE, distance=12, batch_size=2000), ValueError, HYPEREDGE, None),
    (lambda: A(THREE, distance=3), ValueError, HYPEREDGE, None),  # table and union-find both refuse
    (lambda: A([], is_qldpc=True), ValueError, "check_to_qubits must be non-empty", None),
    (lambda: A(REP, 3, is_qldpc=True), ValueError, "qubit index 4 >= n_qubits 3 (largest allowed index is 2)", None),
    (lambda: A(REP, 3, distance=9), ValueError, "Qubit index 4 >= n_qubits 3", None),
    # Conversions, in argument order.
    (lambda: A("ab"), TypeError, "Can't extract `str` to `Vec`", "check_to_qubits"),
    (lambda: A(REP, "5", distance="x"), TypeError, None, "n_qubits"),
    (lambda: A(REP, None, "5"), TypeError, None, "distance"),
    (lambda: A(REP, None, 5, "high", -1), TypeError, None, "noise_rate"),
    (lambda: A(REP, None, 5, 0.1, -1), OverflowError, None, "batch_size"),
    (lambda: A(REP, is_qldpc=1), TypeError, "'int' object cannot be converted to 'PyBool'", "is_qldpc"),
    (lambda: A(REP, is_qldpc=None), TypeError, None, "is_qldpc"),
    # decode: conversion, layout; the union-find and sparse kinds need the exact length.
    (lambda: A(REP).decode(np.zeros((1, 4), np.uint8)), TypeError, None, "syndrome"),
    (lambda: A(REP).decode(strided(4)), ValueError, f"Invalid syndrome array: {NOT_CONTIGUOUS}", None),
    (lambda: A(REP, distance=9).decode(np.zeros(3, np.uint8)), ValueError, "Syndrome length 3 != n_checks 4", None),
    (lambda: A(REP, batch_size=2000).decode(np.zeros(5, np.uint8)), ValueError, "Syndrome length 5 != n_checks 4",
     None),
    (lambda: A(REP, distance=20).decode(strided(0)), ValueError, "Syndrome length 0 != n_checks 4", None),
    # batch_decode
    (lambda: A(REP).batch_decode(np.zeros(4, np.uint8)), TypeError, None, "syndromes"),
    (lambda: A(REP).batch_decode(fortran((2, 4))), ValueError, f"Invalid syndromes array: {NOT_CONTIGUOUS}", None),
    (lambda: A(REP).batch_decode(np.zeros((2, 5), np.uint8)), ValueError,
     "syndromes must have shape (batch, 4), got [2, 5]", None),
    (lambda: A(REP).batch_decode(np.zeros((0, 3), np.uint8)), ValueError,
     "syndromes must have shape (batch, 4), got [0, 3]", None),
    # batch_decode_strided: conversions, layout, stride, width, alignment.
    (lambda: A(REP).batch_decode_strided(np.zeros(4, np.uint8)), TypeError, None, "syndromes"),
    (lambda: A(REP).batch_decode_strided(np.zeros((1, 4), np.uint8), -1), OverflowError, None, "stride"),
    (lambda: A(REP).batch_decode_strided(np.zeros((1, 4), np.uint8), None, 1), TypeError, None, "require_alignment"),
    (lambda: A(REP).batch_decode_strided(fortran((2, 4)), 9), ValueError,
     f"syndromes must be C-contiguous: {NOT_CONTIGUOUS}", None),
    (lambda: A(chain(41)).batch_decode_strided(np.zeros((8, 64), np.uint8), 48, True), ValueError,
     "stride 48 must equal the array's row width 64", None),
    (lambda: A(REP).batch_decode_strided(misaligned((2, 3)), None, True), ValueError,
     "stride 3 is smaller than n_checks 4", None),
    (lambda: A(chain(41)).batch_decode_strided(misaligned((8, 40)), 40, True), ValueError,
     "require_alignment: buffer starts at a 8-byte boundary, not 64. Allocate with aligned_syndrome_buffer(), or "
     "pass require_alignment=False (unaligned input decodes correctly).", None),
    (lambda: A(chain(41)).batch_decode_strided(aligned((8, 40)), None, True), ValueError,
     "require_alignment: stride 40 is not a multiple of 64, so only every 64th row would start aligned. Use "
     "aligned_syndrome_buffer(8, 40) for a padded stride.", None),
    # An empty array is tested on its real address, like any other.
    (lambda: A(chain(41)).batch_decode_strided(misaligned((0, 64)), None, True), ValueError,
     "require_alignment: buffer starts at a 8-byte boundary, not 64. Allocate with aligned_syndrome_buffer(), or "
     "pass require_alignment=False (unaligned input decodes correctly).", None),
    (lambda: A(chain(41)).batch_decode_strided(aligned((0, 40)), None, True), ValueError,
     "require_alignment: stride 40 is not a multiple of 64, so only every 64th row would start aligned. Use "
     "aligned_syndrome_buffer(0, 40) for a padded stride.", None),
]


@pytest.mark.parametrize("call,exc,message,note", ERRORS)
def test_errors(call, exc, message, note):
    check_raises(call, exc, message, note)


def test_signatures_and_docstrings():
    assert A.__text_signature__ == "(check_to_qubits, n_qubits=None, distance=5, noise_rate=0.01, batch_size=1, " \
                                   "is_qldpc=False)"
    assert A.decode.__text_signature__ == "($self, syndrome)"
    assert A.batch_decode.__doc__ == ("C2-01: batched decode `(batch, n_checks) -> (batch, n_qubits)` through\n"
                                      "the selected backend's own batched path. GIL released for the batch.")
    assert A.batch_decode_strided.__text_signature__ == "($self, syndromes, stride=None, require_alignment=False)"
    assert A.batch_decode_strided.__doc__.startswith(
        "`batch_decode_strided(syndromes, stride=None, require_alignment=False)`\n\nBatched decode over a padded")
    assert A.backend_name.__doc__ is None
    assert A(REP, is_qldpc=np.True_).backend_name == "BP-OSD"


# (keyword arguments, the same backend built directly)
BACKENDS = [
    (dict(distance=9), lambda c, n: vd.FastUnionFindDecoder(c, n)),
    (dict(distance=9, batch_size=4096), lambda c, n: vd.BatchDecoder(c, n)),
    (dict(distance=5), lambda c, n: vd.BlossomDecoder(c, n, None)),
    (dict(distance=15), lambda c, n: vd.SparseBlossomDecoder(c, n)),
    (dict(is_qldpc=True, noise_rate=0.03), lambda c, n: vd.BPOSDDecoder(c, n, 0.03, "exact", 0)),
    (dict(is_qldpc=True, noise_rate=0.0), lambda c, n: vd.BPOSDDecoder(c, n, 1e-6, "exact", 0)),
    (dict(is_qldpc=True, noise_rate=NAN), lambda c, n: vd.BPOSDDecoder(c, n, 1e-6, "exact", 0)),
]


@pytest.mark.parametrize("kwargs,direct", BACKENDS)
def test_decodes_and_batches_equal_the_backend_and_explain_their_syndromes(kwargs, direct):
    checks, n = planar(5)
    _, syn = sample(checks, n, 0.04, 200, seed=2)
    dec, ref = A(checks, **kwargs), direct(checks, n)
    expect = ref.batch_decode(syn)
    assert np.array_equal(dec.batch_decode(syn), expect)
    assert np.array_equal(np.array([dec.decode(s) for s in syn]), expect)
    assert np.array_equal(syndromes_of(parity(checks, n), expect), syn)
    empty = dec.batch_decode(np.zeros((0, len(checks)), np.uint8))
    assert empty.shape == (0, n) and empty.dtype == np.uint8


def test_lookup_table_backend_answers_as_its_union_find_fallback(rng):
    checks, n = chain(12), 12
    dec = A(checks, distance=3)
    assert dec.backend_name == "LookupTable"
    syn = rng.integers(0, 2, (100, 11), dtype=np.uint8)
    expect = vd.FastUnionFindDecoder(checks, n).batch_decode(syn)
    assert np.array_equal(dec.batch_decode(syn), expect)
    assert np.array_equal(np.array([dec.decode(s) for s in syn]), expect)


@pytest.mark.parametrize("kwargs,name", [(dict(distance=5), "Blossom"), (dict(is_qldpc=True), "BP-OSD"),
                                         (dict(distance=3), "LookupTable"), (dict(distance=9), "FastUnionFind"),
                                         (dict(batch_size=2000), "CPUBatch"), (dict(distance=20), "SparseBlossom")])
def test_every_kind_refuses_a_wrong_length(kwargs, name):
    dec = A(REP, **kwargs)
    assert dec.backend_name == name
    for length in (0, 3, 5):
        with pytest.raises(ValueError) as info:
            dec.decode(np.ones(length, np.uint8))
        assert str(info.value) == f"Syndrome length {length} != n_checks 4"
    with pytest.raises(ValueError, match=r"^syndromes must have shape \(batch, 4\), got \[2, 5\]$"):
        dec.batch_decode(np.ones((2, 5), np.uint8))


def test_strided_batches_read_the_first_n_checks_bytes_of_each_row(rng):
    checks, n = chain(41), 41
    dec = A(checks, distance=9)
    padded = rng.integers(0, 2, (8, 64), dtype=np.uint8)  # the padding holds noise too
    expect = dec.batch_decode(np.ascontiguousarray(padded[:, :40]))
    assert np.array_equal(dec.batch_decode_strided(padded), expect)
    assert np.array_equal(dec.batch_decode_strided(padded, 64), expect)
    buf = aligned((8, 64))
    buf[:] = padded
    assert np.array_equal(dec.batch_decode_strided(buf, 64, True), expect)
    tight = aligned((8, 40))
    tight[:] = padded[:, :40]
    assert np.array_equal(dec.batch_decode_strided(tight, None, False), expect)
    assert np.array_equal(dec.batch_decode_strided(misaligned((8, 40)) + tight), expect)
    assert dec.batch_decode_strided(aligned((0, 64)), None, True).shape == (0, n)
    assert dec.batch_decode_strided(misaligned((0, 40))).shape == (0, n)


@pytest.mark.parametrize("call,message", [
    (lambda d: d.backend_name, "Already mutably borrowed"),
    (lambda d: d.decode(np.zeros(4, np.uint8)), "Already borrowed"),
    (lambda d: d.batch_decode(np.zeros((1, 4), np.uint8)), "Already borrowed"),
])
def test_decodes_take_exclusive_access(call, message):
    dec = A(REP)
    r = Reenter(4, lambda: call(dec))
    dec.batch_decode_strided(np.zeros((2, 4), np.uint8), r)
    assert r.text == message
    assert dec.backend_name == "Blossom"  # the flag is free again


@pytest.mark.parametrize("method", ["batch_decode", "batch_decode_strided"])
def test_batches_release_the_lock(method):
    checks, n = planar(9)
    _, syn = sample(checks, n, 0.02, 2000, seed=8)
    dec = A(checks, n, distance=5)
    assert released_during(getattr(dec, method), syn) == ["The given array is already borrowed"]
