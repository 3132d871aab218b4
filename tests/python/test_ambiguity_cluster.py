"""AmbiguityClusterDecoder: messages and array rules (batch_decode takes a uint8 array of
any shape and checks the shape itself), fixtures of both repair paths and of degenerate
inputs, and valid corrections for every solvable syndrome at an infinite threshold."""
import itertools
import math

import numpy as np
import pytest

import velmor_decoder_v3 as vd

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
INF, NAN = math.inf, math.nan
REP5 = [[i, i + 1] for i in range(5)]


def u8(*v):
    return np.array(v, dtype=np.uint8)


def dec(checks=REP5, **kw):
    return vd.AmbiguityClusterDecoder(checks, **kw)


class AsFloat:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


# (call, exception type, message, note or None)
ERRORS = [
    (lambda: dec().decode(np.zeros(10, np.uint8)[::2]), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
    (lambda: dec().decode(np.zeros(4, np.uint8)), ValueError, "Syndrome length mismatch: 4 != 5", None),
    (lambda: dec().decode(np.zeros(0, np.uint8)), ValueError, "Syndrome length mismatch: 0 != 5", None),
    (lambda: dec().decode(np.zeros((1, 5), np.uint8)), TypeError, "dimensionality mismatch:\n from=2, to=1",
     "syndrome"),
    (lambda: dec().decode(np.zeros(5, bool)), TypeError, "type mismatch:\n from=bool, to=uint8", "syndrome"),
    (lambda: dec().batch_decode(np.zeros((3, 5), np.uint8, order="F")), ValueError,
     f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
    (lambda: dec().batch_decode(np.zeros(12, np.uint8)[::2]), ValueError, f"Invalid syndromes: {NOT_CONTIGUOUS}",
     None),  # layout is checked before shape
    (lambda: dec().batch_decode(np.zeros((3, 6), np.uint8)), ValueError, "Expected shape (batch, 5), got [3, 6]",
     None),
    (lambda: dec().batch_decode(np.zeros(5, np.uint8)), ValueError, "Expected shape (batch, 5), got [5]", None),
    (lambda: dec().batch_decode(np.zeros((2, 5, 1), np.uint8)), ValueError,
     "Expected shape (batch, 5), got [2, 5, 1]", None),
    (lambda: dec().batch_decode(np.zeros((), np.uint8)), ValueError, "Expected shape (batch, 5), got []", None),
    (lambda: dec().batch_decode(np.zeros((2, 5, 1), np.int8)), TypeError, "type mismatch:\n from=int8, to=uint8",
     "syndromes"),
    (lambda: dec().batch_decode([[0] * 5]), TypeError,
     "'list' object cannot be converted to 'PyArray<uint8, IxDyn>'", "syndromes"),
    (lambda: dec(error_rate=None), TypeError, "must be real number, not NoneType", "error_rate"),
    (lambda: dec(ambig_threshold="0.5"), TypeError, "must be real number, not str", "ambig_threshold"),
    (lambda: dec(max_cluster_size=None), TypeError, "'NoneType' object cannot be interpreted as an integer",
     "max_cluster_size"),
    (lambda: dec(max_cluster_size=-1), OverflowError, "can't convert negative int to unsigned", "max_cluster_size"),
    (lambda: dec(n_qubits=-1), OverflowError, "can't convert negative int to unsigned", "n_qubits"),
    (lambda: dec("01"), TypeError, "Can't extract `str` to `Vec`", "check_to_qubits"),
    (lambda: vd.AmbiguityClusterDecoder(REP5, 7, 0.1, 0.5, 12, 0), TypeError,
     "AmbiguityClusterDecoder.__new__() takes 5 positional arguments but 6 were given", None),
]


@pytest.mark.parametrize("call,exc,message,note", ERRORS)
def test_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_signature_and_properties():
    cls = vd.AmbiguityClusterDecoder
    assert cls.__text_signature__ == (
        "(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, max_cluster_size=12)")
    assert not cls.__doc__
    assert cls.decode.__text_signature__ == "($self, syndrome)"
    assert cls.batch_decode.__text_signature__ == "($self, syndromes)"
    d = dec([[0, 7], [], [2]], error_rate=AsFloat(0.1), ambig_threshold=AsFloat(1.0), max_cluster_size=True)
    assert (d.n_checks, d.n_qubits) == (3, 8)
    assert (dec([]).n_checks, dec([]).n_qubits) == (0, 1)
    assert dec([[], []]).n_qubits == 1
    assert dec([[4294967295]], n_qubits=3).n_qubits == 3


# (what, checks, keyword arguments, syndrome, correction)
FIXTURES = [
    # Symmetric beliefs end at exactly 0: both qubits are ambiguous and form one
    # cluster; of the two single flips the first member's wins.
    ("tie, exhaustive", [[0, 1]], {}, [1], [1, 0]),
    ("tie, GF(2)", [[0, 1]], dict(max_cluster_size=0), [1], [1, 0]),
    ("threshold 0: BP's hard decision", [[0, 1]], dict(ambig_threshold=0.0), [1], [0, 0]),
    ("valid BP answer", [[0, 1], [1, 2]], {}, [1, 1], [0, 1, 0]),
    ("ring of 40, one GF(2) cluster", [[i, (i + 1) % 40] for i in range(40)], dict(ambig_threshold=INF),
     [1, 0, 0, 1] + [0] * 36, [0, 1, 1, 1] + [0] * 36),
    # Degenerate inputs.
    ("byte 2 fails every validity test", [[0, 1]], dict(ambig_threshold=INF), [2], [0, 0]),
    ("byte 2, GF(2)", [[0, 1]], dict(ambig_threshold=INF, max_cluster_size=0), [2], [0, 0]),
    ("NaN error rate", [[0, 1], [1, 2]], dict(error_rate=NAN, ambig_threshold=INF), [1, 0], [0, 0, 0]),
    ("empty check with byte 1", [[0, 1], []], {}, [1, 1], [1, 0]),
    ("no checks, p < 0.5", [], {}, [], [0]),
    ("no checks, p > 0.5", [], dict(error_rate=0.7), [], [1]),
    ("n_qubits 0", [[0, 1]], dict(n_qubits=0), [1], []),
    ("indices at or above n_qubits", [[0, 5], [5, 1]], dict(n_qubits=2, ambig_threshold=INF), [1, 0], [1, 0]),
    ("idle qubits, p > 0.5", [[0]], dict(n_qubits=3, error_rate=0.6, ambig_threshold=0.1), [0], [0, 1, 1]),
    ("error rate clamped", [[0, 1]], dict(error_rate=-INF), [0], [0, 0]),
]


@pytest.mark.parametrize("what,checks,kw,syndrome,want", FIXTURES, ids=[f[0] for f in FIXTURES])
def test_fixtures(what, checks, kw, syndrome, want):
    d = dec(checks, **kw)
    assert d.decode(u8(*syndrome)).tolist() == want
    batch = d.batch_decode(np.array([syndrome, syndrome], np.uint8).reshape(2, len(syndrome)))
    assert batch.tolist() == [want, want]


def parity_matrix(checks, n_qubits):
    h = np.zeros((len(checks), n_qubits), np.int64)
    for c, qs in enumerate(checks):
        for q in qs:
            if q < n_qubits:
                h[c, q] ^= 1
    return h


def random_checks(rng, nq, nc):
    return [[int(q) for q in rng.integers(0, nq, size=rng.integers(1, 5))] for _ in range(nc)]


def test_infinite_threshold_solves_every_solvable_syndrome(rng):
    for _ in range(60):
        nq, nc = int(rng.integers(1, 13)), int(rng.integers(1, 9))
        checks = random_checks(rng, nq, nc)
        h = parity_matrix(checks, nq)
        reachable = {tuple(h @ np.array(e) % 2) for e in itertools.product((0, 1), repeat=nq)}
        d = dec(checks, n_qubits=nq, error_rate=float(rng.choice([0.01, 0.05, 0.2])), ambig_threshold=INF)
        syndromes = np.array(sorted(reachable), np.uint8).reshape(-1, nc)
        out = d.batch_decode(syndromes)
        assert ((out.astype(np.int64) @ h.T) % 2 == syndromes).all()


def test_batch_equals_single_decodes(rng):
    checks = random_checks(rng, 30, 24)
    for kw in (dict(), dict(max_cluster_size=2), dict(ambig_threshold=3.0, error_rate=0.2)):
        d = dec(checks, n_qubits=32, **kw)
        syndromes = (rng.random((50, 24)) < 0.3).astype(np.uint8)
        out = d.batch_decode(syndromes)
        assert out.shape == (50, 32)
        for s, o in zip(syndromes, out):
            assert (d.decode(s) == o).all()
    assert dec().batch_decode(np.zeros((0, 5), np.uint8)).shape == (0, 6)
    assert dec([]).batch_decode(np.zeros((3, 0), np.uint8)).tolist() == [[0], [0], [0]]


def test_memory_error_for_huge_qubit_counts():
    # Refused by size before any allocation is attempted.
    with pytest.raises(MemoryError):
        dec([[0, 1]], n_qubits=2**62)
