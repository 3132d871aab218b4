"""SparseBlossomDecoder: errors, the cost rule seen through decodes, per-call weights that last
one decode, counters, nearest-defect reports, batches, and the access rules by re-entrancy."""
import numpy as np
import pytest

import velmor_decoder_v3 as vd
from reentry import Reenter

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
TWO = [[0, 1], [1, 2]]          # 2 checks, 3 qubits
LINE = [[0, 1], [1, 2], [2, 3]]  # 3 checks, 4 qubits
RING6 = [[i, (i + 1) % 6] for i in range(6)]
SHORT_WAY = [0, 1, 1, 0, 0, 0]  # checks 0 and 2 joined through check 1
LONG_WAY = [1, 0, 0, 1, 1, 1]   # ... or round the other side
DEFECTS_0_2 = [1, 0, 1, 0, 0, 0]


def u8(*v):
    return np.array(v, dtype=np.uint8)


def strided(n):
    return np.zeros(2 * n, dtype=np.uint8)[::2]


def parity(checks, n_qubits, corr):
    h = vd.py_generate_parity_check_matrix(checks, n_qubits).astype(int)
    return ((h @ np.asarray(corr, int)) % 2).tolist()


ERRORS = [
    (lambda: vd.SparseBlossomDecoder([]), vd.InternalFailure, "attempt to divide by zero"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode(u8(0, 0, 0)), ValueError, "Syndrome length mismatch: 3 != 2"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode(strided(2)), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(u8(1), []), ValueError,
     "Syndrome length mismatch: 1 != 2"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(strided(2), []), ValueError,
     f"Invalid syndrome: {NOT_CONTIGUOUS}"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(u8(0, 0), [(0, 1.0, 2.0)]), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: vd.SparseBlossomDecoder(TWO).batch_decode(np.zeros((4, 3), np.uint8)), ValueError,
     "Expected shape (batch, 2), got [4, 3]"),
    (lambda: vd.SparseBlossomDecoder(LINE).batch_decode(np.zeros((2, 3), np.uint8, order="F")), ValueError,
     f"Invalid syndromes: {NOT_CONTIGUOUS}"),
    (lambda: vd.SparseBlossomDecoder(TWO, 0).batch_decode(np.zeros((2, 2), np.uint8)), vd.InternalFailure,
     "chunk size must be non-zero"),
    (lambda: vd.SparseBlossomDecoder(TWO).k_nearest_via_radix([0, 2], 1), vd.InternalFailure,
     "index out of bounds: the len is 2 but the index is 2"),
]


@pytest.mark.parametrize("call,exc,message", ERRORS, ids=range(len(ERRORS)))
def test_error_table(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("call,exc,arg", [
    (lambda: vd.SparseBlossomDecoder("01"), TypeError, "check_to_qubits"),
    (lambda: vd.SparseBlossomDecoder(TWO, -1), OverflowError, "n_qubits"),
    (lambda: vd.SparseBlossomDecoder(TWO, None, "12"), TypeError, "edge_weights"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode(np.zeros((1, 2), np.uint8)), TypeError, "syndrome"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode([0, 1]), TypeError, "syndrome"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(u8(0, 0), [[0, 1.0]]), TypeError, "weights"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(u8(0, 0), "01"), TypeError, "weights"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(u8(0, 0), 3), TypeError, "weights"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(u8(0, 0), [(0, 1.0, 2.0)]), ValueError, "weights"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(u8(0, 0), [(-1, 1.0)]), OverflowError, "weights"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(u8(0, 0), [(2**32, 1.0)]), OverflowError, "weights"),
    (lambda: vd.SparseBlossomDecoder(TWO).decode_with_weights(u8(0, 0), [(0, "x")]), TypeError, "weights"),
    (lambda: vd.SparseBlossomDecoder(TWO).set_weight_scale("2"), TypeError, "scale"),
    (lambda: vd.SparseBlossomDecoder(TWO).k_nearest_via_radix("01", 1), TypeError, "defects"),
    (lambda: vd.SparseBlossomDecoder(TWO).k_nearest_via_radix([-1], 1), OverflowError, "defects"),
    (lambda: vd.SparseBlossomDecoder(TWO).k_nearest_via_radix([0], -1), OverflowError, "k"),
    (lambda: vd.SparseBlossomDecoder(TWO).batch_decode(np.zeros(2, np.uint8)), TypeError, "syndromes"),
])
def test_conversion_errors_carry_the_argument_note(call, exc, arg):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{arg}'"]


def test_construction_properties_and_docs():
    dec = vd.SparseBlossomDecoder(TWO)
    assert (dec.n_checks, dec.n_qubits, dec.weight_scale, dec.decode_count, dec.fallback_count) == (2, 3, 1000.0, 0, 0)
    assert vd.SparseBlossomDecoder(check_to_qubits=TWO, n_qubits=7, edge_weights=[1.0]).n_qubits == 7
    assert vd.SparseBlossomDecoder(TWO, n_qubits=1).n_qubits == 1
    assert vd.SparseBlossomDecoder.__text_signature__ == "(check_to_qubits, n_qubits=None, edge_weights=None)"
    assert vd.SparseBlossomDecoder.set_weight_scale.__doc__ == (
        "Set the fixed-point scale factor used when converting GNN float\n"
        "weights into integer edge costs (`cost = scale / weight`). Default\n"
        "is 1000.0. Must be positive and finite; invalid values are ignored.")
    assert vd.SparseBlossomDecoder.k_nearest_via_radix.__doc__.startswith(
        "v0.6.7: Public event-driven k-nearest-defect discovery.\n\n")
    assert vd.SparseBlossomDecoder.decode_with_weights.__text_signature__ == "($self, syndrome, weights)"
    assert type(dec).decode_count.__doc__ == "Total `decode` calls made on this decoder (PHASE 7.3 telemetry)."
    assert type(dec).fallback_count.__doc__ == "`decode` calls that fell back to the exact BlossomDecoder safety net."
    with pytest.raises(AttributeError):
        dec.weight_scale = 2.0


def test_set_weight_scale():
    dec = vd.SparseBlossomDecoder(TWO)
    for bad in (0, -5, float("nan"), float("inf")):
        assert dec.set_weight_scale(bad) is None
        assert dec.weight_scale == 1000.0
    dec.set_weight_scale(2000)
    assert dec.weight_scale == 2000.0
    dec.set_weight_scale(3)
    assert dec.weight_scale == 3.0 and type(dec.weight_scale) is float


@pytest.mark.parametrize("checks,weights,syndrome,correction,fallback", [
    (LINE, None, [0, 0, 0], [0, 0, 0, 0], 0),
    (LINE, None, [2, 0, 0], [0, 0, 0, 0], 0),          # a byte 2 is no defect
    (LINE, None, [0, 1, 0], None, 1),                  # one defect: the blossom decoder answers
    (LINE, None, [2, 1, 0], None, 1),                  # a byte 2 beside a defect fails the check
    ([[i, (i + 1) % 4] for i in range(4)], None, [1, 1, 0, 0], [0, 1, 0, 0], 0),
    # Two shortest paths between checks 0 and 2: the one over the larger check wins.
    ([[i, (i + 1) % 4] for i in range(4)], None, [1, 0, 1, 0], [1, 0, 0, 1], 0),
    (RING6, [1, 10, 10, 1, 1, 1], DEFECTS_0_2, LONG_WAY, 0),
    # Construction weights w cost about w.  Two of 15 cost 14 each: 28 < 29 (at face value 30 > 29).
    (RING6, [5, 15, 15, 8, 8, 8], DEFECTS_0_2, SHORT_WAY, 0),
    # 0.5 costs 1, not less: 3 < 4 (at face value the long way costs 2).
    (RING6, [0.5, 2, 1, 0.5, 0.5, 0.5], DEFECTS_0_2, SHORT_WAY, 0),
    # 0, NaN, inf and -3 give no value and cost 1: 2 < 1 + 1 + 2 + 2.
    (RING6, [float("nan"), 0, float("inf"), -3, 2, 2], DEFECTS_0_2, SHORT_WAY, 0),
])
def test_decode_fixtures(checks, weights, syndrome, correction, fallback):
    dec = vd.SparseBlossomDecoder(checks, edge_weights=weights)
    corr = dec.decode(np.array(syndrome, np.uint8))
    assert corr.dtype == np.uint8 and corr.shape == (dec.n_qubits,)
    if correction is not None:
        assert corr.tolist() == correction
    if all(b in (0, 1) for b in syndrome):
        assert parity(checks, dec.n_qubits, corr) == syndrome
    assert (dec.decode_count, dec.fallback_count) == (1, fallback)


@pytest.mark.parametrize("weights,correction", [
    ([], SHORT_WAY),                                  # the construction weights are not in force
    ([(3, 10.0)], SHORT_WAY),                         # 1000 / 10 = 100 on the long way
    ([(1, 1.0)], LONG_WAY),                           # 1000 on the short way
    ([(1, 2.0), (1, 4.0), (3, 3.0)], SHORT_WAY),      # the later 4.0 counts: 250 + 1 < 333 + 3
    ([(1, 4.0), (1, 2.0), (3, 3.0)], LONG_WAY),       # 500 + 1 > 333 + 3
    ([(1, 0.0)], LONG_WAY),                           # zero costs 100000
    ([(1, -1.0), (2, float("nan")), (3, 0.0)], SHORT_WAY),  # negative and NaN cost 1
    ([(4294967295, 0.0), (99, 0.0)], SHORT_WAY),      # qubits no edge carries change nothing
])
def test_per_call_weights_last_one_decode(weights, correction):
    dec = vd.SparseBlossomDecoder(RING6, edge_weights=[1, 10, 10, 1, 1, 1])
    syn = np.array(DEFECTS_0_2, np.uint8)
    assert dec.decode_with_weights(syn, weights).tolist() == correction
    # The construction weights steer the next plain decode again ...
    assert dec.decode(syn).tolist() == LONG_WAY
    # ... also after a call that failed, wherever it failed.
    for bad in ([(1, 0.0), (0, 1.0, 2.0)], [(1, 0.0), (2, "x")]):
        with pytest.raises((ValueError, TypeError)):
            dec.decode_with_weights(syn, bad)
    with pytest.raises(ValueError):
        dec.decode_with_weights(u8(1, 0, 1), [(1, 0.0)])
    assert dec.decode(syn).tolist() == LONG_WAY
    assert (dec.decode_count, dec.fallback_count) == (3, 0)


def test_per_call_weights_use_the_scale():
    dec = vd.SparseBlossomDecoder(RING6)
    syn = np.array(DEFECTS_0_2, np.uint8)
    assert dec.decode_with_weights(syn, [(1, 500.0)]).tolist() == SHORT_WAY  # 2 + 1 < 4
    dec.set_weight_scale(2000.0)
    assert dec.decode_with_weights(syn, [(1, 500.0)]).tolist() == LONG_WAY   # 4 + 1 > 4
    assert dec.decode(syn).tolist() == SHORT_WAY


def random_graph_code(rng, n_checks, n_qubits):
    checks = [[] for _ in range(n_checks)]
    for q in range(n_qubits):
        for c in rng.choice(n_checks, size=rng.integers(1, 3), replace=False):
            checks[c].append(q)
    return [c for c in checks if c] or [[0]]


def test_random_codes_reproduce_and_batch_equals_single(rng):
    for trial in range(30):
        checks = random_graph_code(rng, int(rng.integers(2, 12)), int(rng.integers(2, 20)))
        weights = list(rng.uniform(0.5, 20, 20)) if trial % 2 else None
        dec = vd.SparseBlossomDecoder(checks, edge_weights=weights)
        n_q = dec.n_qubits
        h = vd.py_generate_parity_check_matrix(checks, n_q).astype(int)
        errors = (rng.random((12, n_q)) < 0.2).astype(int)
        syn = ((errors @ h.T) % 2).astype(np.uint8)
        single = np.array([dec.decode(s) for s in syn], np.uint8).reshape(12, n_q)
        assert (((single.astype(int) @ h.T) % 2) == syn).all()
        counts = (dec.decode_count, dec.fallback_count)
        batch = dec.batch_decode(syn)
        assert batch.shape == (12, n_q) and (batch == single).all()
        # Every shot counts, and the same shots fall back again.
        assert (dec.decode_count, dec.fallback_count) == (24, 2 * counts[1])


@pytest.mark.parametrize("defect_counts", [(1, 13, 14), (40, 41)])
def test_plain_decodes_after_per_call_weights_equal_a_fresh_decoder(rng, defect_counts):
    """Per-call weights leave nothing behind: every later decode (odd defect counts and
    bytes 2, which go straight to the fallback, included) equals that of a decoder that
    never saw them, shot for shot and in both counters."""
    checks = random_graph_code(rng, 60, 150)
    weights = list(rng.integers(1, 4, 150).astype(float))  # exact ties
    used = vd.SparseBlossomDecoder(checks, edge_weights=weights)
    fresh = vd.SparseBlossomDecoder(checks, edge_weights=weights)
    rows = []
    for count in defect_counts:
        for _ in range(3):
            row = np.zeros(len(checks), np.uint8)
            row[rng.choice(len(checks), count, replace=False)] = 1
            rows.append(row)
    rows[1][np.flatnonzero(rows[1] == 0)[0]] = 2
    syn = np.array(rows)
    for s in syn:
        used.decode_with_weights(s, [(int(q), float(rng.uniform(0.1, 9))) for q in rng.choice(150, 20)])
    base = (used.decode_count, used.fallback_count)
    single = np.array([used.decode(s) for s in syn])
    assert (single == np.array([fresh.decode(s) for s in syn])).all()
    assert (used.decode_count - base[0], used.fallback_count - base[1]) == (fresh.decode_count, fresh.fallback_count)
    assert (used.batch_decode(syn) == single).all()
    assert fresh.fallback_count > 0


def test_batch_edge_cases():
    dec = vd.SparseBlossomDecoder(TWO)
    out = dec.batch_decode(np.zeros((0, 2), np.uint8))
    assert out.shape == (0, 3) and out.dtype == np.uint8
    assert dec.batch_decode(np.zeros((5, 2), np.uint8, order="F")[:0]).shape == (0, 3)
    dec.batch_decode(np.zeros((5, 2), np.uint8))
    assert dec.decode_count == 5


@pytest.mark.parametrize("checks,weights,defects,k,expected", [
    (LINE, None, [], 3, []),
    (LINE, None, [0, 2], 0, []),
    (LINE, None, [3], 0, []),          # no search, so no range check
    (LINE, None, [1], 4, []),
    (LINE, None, [0, 2], 1, [(0, 2, 2, 6)]),
    (LINE, None, [2, 0], 1, [(0, 2, 2, 6)]),
    (LINE, None, [0, 0], 1, []),
    (LINE, [1, 8, 1, 1], [0, 2], 1, [(0, 2, 9, 6)]),
    # The frozen bucket order reaches check 4 over 1 and 3 (cost 11) before the
    # shorter way over 2 (cost 9) leaves its bucket.
    ([[0, 1], [0, 2], [1, 4], [2, 3], [3, 4]], [1, 8, 5, 5, 1], [0, 4], 1, [(0, 4, 11, 13)]),
    ([[0, 1], [0, 2], [1, 4], [2, 3], [3, 4]], [1, 8, 5, 5, 1], [4, 0], 1, [(0, 4, 9, 18)]),
    ([[64 + i, 65 + i] for i in range(5)], None, [0, 1, 2, 3], 1,
     [(0, 1, 1, 2), (1, 2, 1, 4), (2, 3, 1, 8), (1, 3, 2, 12)]),
])
def test_k_nearest_via_radix(checks, weights, defects, k, expected):
    dec = vd.SparseBlossomDecoder(checks, edge_weights=weights)
    got = dec.k_nearest_via_radix(defects, k)
    assert type(got) is list and got == expected
    assert all(type(x) is int for t in got for x in t)
    assert (dec.decode_count, dec.fallback_count) == (0, 0)


def test_access_rules_by_reentrancy():
    dec = vd.SparseBlossomDecoder(LINE)
    syn = u8(0, 1, 1)
    shared_inner = {
        "decode": lambda: dec.decode(syn),
        "batch_decode": lambda: dec.batch_decode(np.zeros((2, 3), np.uint8)),
        "k_nearest_via_radix": lambda: dec.k_nearest_via_radix([0, 2], 1),
        "property": lambda: dec.fallback_count,
    }
    exclusive_inner = {
        "decode_with_weights": lambda: dec.decode_with_weights(syn, []),
        "set_weight_scale": lambda: dec.set_weight_scale(5.0),
    }
    # A shared call in progress (the defects are converted inside it).
    for name, action in {**shared_inner, **exclusive_inner}.items():
        r = Reenter(0, action)
        dec.k_nearest_via_radix([r, 2], 1)
        assert r.text == ("ok" if name in shared_inner else "Already borrowed"), name
    # An exclusive call in progress (the weights are converted inside it).
    for name, action in {**shared_inner, **exclusive_inner}.items():
        r = Reenter(1, action)
        dec.decode_with_weights(syn, [(r, 2.0)])
        assert r.text == ("Already mutably borrowed" if name in shared_inner else "Already borrowed"), name

    class Scale:
        def __float__(self):
            self.seen = Reenter(0, lambda: dec.decode_count)
            self.seen.__index__()
            return 7.0

    s = Scale()
    dec.set_weight_scale(s)
    assert s.seen.text == "Already mutably borrowed"
    assert dec.weight_scale == 7.0
