"""BlossomDecoder: worked examples, one table of call x expected error, exactness against
brute force, agreement of every decode path, the settings read from the environment, and
the access rules (by re-entrancy, and with the interpreter lock released in batches)."""
import copy
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from codes import parity, planar, syndromes_of
from gil_release import beside_batch
from reentry import Reenter

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
CHAIN = [[0, 1], [1, 2]]  # 2 checks, 3 qubits, boundary at both ends
NAN, INF = float("nan"), float("inf")


def u8(*v):
    return np.array(v, dtype=np.uint8)


def strided(n, dtype=np.uint8):
    return np.zeros(2 * n, dtype=dtype)[::2]


def chain():
    return vd.BlossomDecoder(CHAIN, None, None)


def repetition(d):
    return [[i, i + 1] for i in range(d - 1)], d


# ---- worked examples -------------------------------------------------------------------

def test_worked_construction():
    dec = chain()
    assert (dec.n_qubits, dec.n_checks, dec.edges, dec.edge_weights) == (3, 2, [(0, 1)], [1.0, 1.0, 1.0])
    assert vd.BlossomDecoder.__text_signature__ == "(check_to_qubits, n_qubits, edge_weights)"
    assert type(dec.edges[0][0]) is int and type(dec.edge_weights[0]) is float


@pytest.mark.parametrize("args,n_qubits,edges,weights", [
    # A qubit in three checks: every pair of its checks, in order.
    (([[0], [0], [0]], None, None), 1, [(0, 1), (0, 2), (1, 2)], [1.0]),
    # Two checks that share two qubits appear twice.
    (([[0, 1], [0, 1]], None, None), 2, [(0, 1), (0, 1)], [1.0, 1.0]),
    # Short weights are padded with 1.0, long ones kept whole.
    ((CHAIN, None, [0.5]), 3, [(0, 1)], [0.5, 1.0, 1.0]),
    ((CHAIN, 2, [4, 5, 6, 7]), 2, [(0, 1)], [4.0, 5.0, 6.0, 7.0]),
    # Weights are taken unchecked at construction.
    ((CHAIN, None, [NAN, -1, INF]), 3, [(0, 1)], None),
    # Indices at or past n_qubits are left out of the graph.
    (([[0, 5], [5, 1]], 2, None), 2, [], [1.0, 1.0]),
    # The largest index plus one, in 32-bit arithmetic: 4294967295 gives 0 qubits.
    (([[0, 4294967295]], None, None), 0, [], []),
])
def test_construction_edge_cases(args, n_qubits, edges, weights):
    dec = vd.BlossomDecoder(*args)
    assert (dec.n_qubits, dec.edges) == (n_qubits, edges)
    if weights is not None:
        assert dec.edge_weights == weights


def test_set_edge_weights_replaces_the_whole_list():
    dec = vd.BlossomDecoder(CHAIN, 2, [4, 5, 6, 7])
    assert dec.set_edge_weights([2, -0.0]) is None
    assert dec.edge_weights == [2.0, -0.0]
    # A refused list changes nothing.
    for bad in ([1.0, NAN], [1.0]):
        with pytest.raises(ValueError):
            dec.set_edge_weights(bad)
        assert dec.edge_weights == [2.0, -0.0]


def test_decode_accepts_any_shape_read_in_memory_order():
    checks, n = repetition(5)
    dec = vd.BlossomDecoder(checks, n, [1, 3, 1, 3, 1])
    flat = u8(1, 0, 0, 1)
    expected = dec.decode(flat)
    assert dec.decode(flat.reshape(1, 4)).tolist() == expected.tolist()
    assert dec.decode(flat.reshape(2, 1, 2)).tolist() == expected.tolist()
    # Column-major: bytes in memory order, not in index order.
    fortran = np.asfortranarray(flat.reshape(2, 2, order="F"))
    assert fortran.flags.f_contiguous and not fortran.flags.c_contiguous
    assert dec.decode(fortran).tolist() == expected.tolist()
    one = vd.BlossomDecoder([[0]], None, None)
    assert one.decode(np.array(1, np.uint8)).tolist() == [1]
    # Only the value 1 is a defect.
    assert dec.decode(u8(2, 0, 2, 0)).tolist() == [0] * 5
    assert dec.decode(u8(0, 0, 0, 0)).tolist() == [0] * 5


# ---- errors -------------------------------------------------------------------------

WEIGHTS_3 = np.ones((1, 3))

ERRORS = [
    (lambda: vd.BlossomDecoder([], None, None), vd.InternalFailure, "attempt to divide by zero"),
    (lambda: chain().decode(u8(0, 1, 0)), ValueError, "Longueur du syndrome (3) ne correspond pas à n_checks (2)"),
    (lambda: chain().decode(np.zeros((0, 4), np.uint8)), ValueError,
     "Longueur du syndrome (0) ne correspond pas à n_checks (2)"),
    (lambda: chain().decode(strided(2)), ValueError, f"Tableau syndrome invalide: {NOT_CONTIGUOUS}"),
    (lambda: chain().batch_decode(np.zeros((3, 2), np.uint8, order="F")), ValueError,
     f"Tableau syndromes invalide: {NOT_CONTIGUOUS}"),
    # Contiguity before shape.
    (lambda: chain().batch_decode(strided(3)), ValueError, f"Tableau syndromes invalide: {NOT_CONTIGUOUS}"),
    (lambda: chain().batch_decode(u8(0, 1)), ValueError, "Forme attendue (batch, 2), obtenue [2]"),
    (lambda: chain().batch_decode(np.zeros((5, 4), np.uint8)), ValueError,
     "Forme attendue (batch, 2), obtenue [5, 4]"),
    (lambda: chain().batch_decode(np.zeros((1, 2, 1), np.uint8)), ValueError,
     "Forme attendue (batch, 2), obtenue [1, 2, 1]"),
    (lambda: chain().batch_decode(np.array(1, np.uint8)), ValueError, "Forme attendue (batch, 2), obtenue []"),
    (lambda: chain().set_edge_weights([1.0, -2.0, 1.0]), ValueError,
     "edge weight for qubit 1 must be finite and >= 0, got -2"),
    (lambda: chain().set_edge_weights([1.0, 2.0]), ValueError,
     "set_edge_weights expects exactly 3 weights (one per qubit), got 2"),
    (lambda: chain().set_edge_weights([NAN, -1, 1]), ValueError,
     "edge weight for qubit 0 must be finite and >= 0, got NaN"),
    (lambda: chain().set_edge_weights([0, INF, 1]), ValueError,
     "edge weight for qubit 1 must be finite and >= 0, got inf"),
    (lambda: chain().set_edge_weights([0, 0, -INF]), ValueError,
     "edge weight for qubit 2 must be finite and >= 0, got -inf"),
    (lambda: chain().set_edge_weights([0, -1e-7, 0]), ValueError,
     "edge weight for qubit 1 must be finite and >= 0, got -0.0000001"),
    (lambda: chain().set_edge_weights([0, 0, -1.5e20]), ValueError,
     "edge weight for qubit 2 must be finite and >= 0, got -150000000000000000000"),
    (lambda: chain().batch_decode_weighted(np.zeros((2, 2), np.uint8), np.array([[1, 1, 1], [NAN, 1, 1]])),
     ValueError, "edge weight at flat index 3 must be finite and >= 0, got NaN"),
    (lambda: chain().batch_decode_weighted(np.zeros((1, 2), np.uint8), np.array([[0.25, -0.1, 1]])),
     ValueError, "edge weight at flat index 1 must be finite and >= 0, got -0.1"),
    (lambda: chain().batch_decode_weighted(strided(2).reshape(1, 2), strided(3, np.float64).reshape(1, 3)),
     ValueError, f"Tableau syndromes invalide: {NOT_CONTIGUOUS}"),
    # Both contiguity checks come before the shape checks.
    (lambda: chain().batch_decode_weighted(u8(0, 1, 1), strided(3, np.float64).reshape(1, 3)), ValueError,
     f"Tableau weights invalide: {NOT_CONTIGUOUS}"),
    (lambda: chain().batch_decode_weighted(u8(0, 1, 1), WEIGHTS_3), ValueError,
     "syndromes: forme attendue (batch, 2), obtenue [3]"),
    (lambda: chain().batch_decode_weighted(np.zeros((1, 2), np.uint8), np.ones((2, 2))), ValueError,
     "weights: forme attendue (1, 3), obtenue [2, 2]"),
    (lambda: chain().batch_decode_weighted(np.zeros((0, 2), np.uint8), WEIGHTS_3), ValueError,
     "weights: forme attendue (0, 3), obtenue [1, 3]"),
    # Sizes that cannot be had.
    (lambda: vd.BlossomDecoder([[0]], 2**62, None), MemoryError, ""),
    (lambda: vd.BlossomDecoder([[0]], 2**64 - 1, None), MemoryError, ""),
]


@pytest.mark.parametrize("call,exc,message", ERRORS, ids=range(len(ERRORS)))
def test_error_table(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


@pytest.mark.parametrize("call,exc,arg", [
    (lambda: vd.BlossomDecoder("01", None, None), TypeError, "check_to_qubits"),
    (lambda: vd.BlossomDecoder([[0, -1]], None, None), OverflowError, "check_to_qubits"),
    (lambda: vd.BlossomDecoder(CHAIN, -1, None), OverflowError, "n_qubits"),
    (lambda: vd.BlossomDecoder(CHAIN, 2**64, None), OverflowError, "n_qubits"),
    (lambda: vd.BlossomDecoder(CHAIN, "3", None), TypeError, "n_qubits"),
    (lambda: vd.BlossomDecoder(CHAIN, None, "123"), TypeError, "edge_weights"),
    (lambda: vd.BlossomDecoder(CHAIN, None, 1.0), TypeError, "edge_weights"),
    (lambda: vd.BlossomDecoder(CHAIN, None, [1, BadFloat()]), ZeroDivisionError, "edge_weights"),
    # Converted in order: the first failure is raised.
    (lambda: vd.BlossomDecoder(CHAIN, -1, "123"), OverflowError, "n_qubits"),
    (lambda: chain().decode([0, 1]), TypeError, "syndrome"),
    (lambda: chain().decode(np.zeros(2, np.int64)), TypeError, "syndrome"),
    (lambda: chain().batch_decode(np.zeros((1, 2), bool)), TypeError, "syndromes"),
    (lambda: chain().set_edge_weights("123"), TypeError, "weights"),
    (lambda: chain().set_edge_weights(3), TypeError, "weights"),
    (lambda: chain().set_edge_weights([1, BadFloat(), -1]), ZeroDivisionError, "weights"),
    (lambda: chain().batch_decode_weighted(np.zeros((1, 2), np.float64), np.ones(3)), TypeError, "syndromes"),
    (lambda: chain().batch_decode_weighted(np.zeros((1, 2), np.uint8), np.ones(3)), TypeError, "weights"),
    (lambda: chain().batch_decode_weighted(np.zeros((1, 2), np.uint8), np.ones((1, 3), np.float32)),
     TypeError, "weights"),
    (lambda: chain().batch_decode_weighted(np.zeros((1, 2), np.uint8), [[1.0, 1.0, 1.0]]), TypeError, "weights"),
])
def test_conversion_errors_carry_the_argument_note(call, exc, arg):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{arg}'"]


def test_all_three_constructor_arguments_are_required():
    with pytest.raises(TypeError):
        vd.BlossomDecoder(CHAIN)
    dec = vd.BlossomDecoder(edge_weights=[2.0], n_qubits=None, check_to_qubits=CHAIN)
    assert dec.edge_weights == [2.0, 1.0, 1.0]


def test_no_copying_and_no_subclassing():
    dec = chain()
    for make_copy in (copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            make_copy(dec)
    with pytest.raises(TypeError):
        type("Sub", (vd.BlossomDecoder,), {})
    assert dec.decode(u8(1, 1)).tolist() == [0, 1, 0]


# ---- exactness and agreement of the decode paths ------------------------------------

def brute_force_minimum(h, weights):
    """Least correction weight per syndrome (as an integer index), over all error patterns."""
    n = h.shape[1]
    errors = (np.arange(2**n)[:, None] >> np.arange(n)) & 1
    syn = syndromes_of(h, errors)
    index = syn.astype(np.int64) @ (1 << np.arange(h.shape[0]))
    best = np.full(2 ** h.shape[0], np.inf)
    np.minimum.at(best, index, errors @ weights)
    return best


def all_syndromes(n_checks):
    return ((np.arange(2**n_checks)[:, None] >> np.arange(n_checks)) & 1).astype(np.uint8)


@pytest.mark.parametrize("d", range(2, 10))
def test_repetition_codes_are_decoded_at_minimum_weight_by_every_path(d, rng):
    checks, n = repetition(d)
    h = parity(checks, n)
    syn = all_syndromes(d - 1)
    draws = [np.ones(n), rng.uniform(0.1, 5.0, n), rng.integers(1, 4, n).astype(float), rng.uniform(0, 1, n)]
    for w in draws:
        dec = vd.BlossomDecoder(checks, n, list(w))
        batch = dec.batch_decode(syn)
        assert batch.shape == (len(syn), n) and batch.dtype == np.uint8
        assert (syndromes_of(h, batch) == syn).all()
        got = batch @ w
        assert np.all(np.abs(got - brute_force_minimum(h, w)) <= d / 65536)
        single = np.array([dec.decode(s) for s in syn])
        assert (single == batch).all()
        # Weighted batch rows, an in-place reweighting (also over non-finite construction
        # weights) and a fresh build all decode alike.
        reweighted = vd.BlossomDecoder(checks, n, [NAN, INF, -1.0] + [INF] * (n - 3))
        reweighted.set_edge_weights(list(w))
        assert (reweighted.batch_decode(syn) == batch).all()
        other = np.roll(draws, 1, axis=0)[0]
        rows = np.tile(w, (len(syn), 1))
        rows[1::2] = other
        weighted = dec.batch_decode_weighted(syn, rows)
        fresh_other = vd.BlossomDecoder(checks, n, list(other))
        assert (weighted[0::2] == batch[0::2]).all()
        assert (weighted[1::2] == fresh_other.batch_decode(np.ascontiguousarray(syn[1::2]))).all()
        # The record's own graph and weights are untouched by the weighted batch.
        assert (dec.batch_decode(syn) == batch).all() and dec.edge_weights == list(w)


def repetition_minimum(w, syndrome):
    """The two corrections of a repetition code differ by all ones: take the lighter."""
    e = np.concatenate([[0], np.cumsum(syndrome) % 2]).astype(np.uint8)
    return min(e @ w, (1 - e) @ w)


@pytest.mark.parametrize("defects", [40, 41])
def test_forty_and_forty_one_defects_reproduce_their_syndromes(defects, rng):
    checks, n = repetition(201)
    w = rng.uniform(0.5, 2.0, n)
    dec = vd.BlossomDecoder(checks, n, list(w))
    h = parity(checks, n)
    pchecks, pn = planar(9)
    pdec, ph = vd.BlossomDecoder(pchecks, pn, None), parity(pchecks, pn)
    for _ in range(5):
        syn = np.zeros(n - 1, np.uint8)
        syn[rng.choice(n - 1, defects, replace=False)] = 1
        corr = dec.decode(syn)
        assert (syndromes_of(h, corr) == syn).all()
        assert abs(corr @ w - repetition_minimum(w, syn)) <= defects / 65536
        psyn = np.zeros(len(pchecks), np.uint8)
        psyn[rng.choice(len(pchecks), defects, replace=False)] = 1
        assert (syndromes_of(ph, pdec.decode(psyn)) == psyn).all()


def test_batch_equals_single_on_a_planar_code(rng):
    checks, n = planar(7)
    h = parity(checks, n)
    dec = vd.BlossomDecoder(checks, n, list(rng.uniform(0.5, 2, n)))
    for shots in (0, 1, 33, 200):
        syn = syndromes_of(h, rng.random((shots, n)) < 0.08)
        batch = dec.batch_decode(syn)
        assert batch.shape == (shots, n)
        assert (syndromes_of(h, batch) == syn).all()
        assert (np.array([dec.decode(s) for s in syn]).reshape(shots, n) == batch).all()
        weights = np.tile(dec.edge_weights, (shots, 1))
        assert (dec.batch_decode_weighted(syn, weights) == batch).all()


# ---- searches kept between decodes change no result --------------------------------

def random_graph_code(rng, n_checks, n_qubits):
    """Every qubit in one check (a boundary qubit) or two random checks."""
    checks = [[] for _ in range(n_checks)]
    for q in range(n_qubits):
        a = q if q < n_checks else int(rng.integers(n_checks))
        checks[a].append(q)
        b = int(rng.integers(n_checks))
        if b != a and rng.random() < 0.8:
            checks[b].append(q)
    return checks, n_qubits


def shots_with_defects(rng, n_checks, counts=(1, 13, 14, 40, 41), reps=2):
    rows = []
    for count in counts:
        for _ in range(reps):
            row = np.zeros(n_checks, np.uint8)
            row[rng.choice(n_checks, min(count, n_checks), replace=False)] = 1
            rows.append(row)
    row = rows[2].copy()
    row[np.flatnonzero(row == 0)[0]] = 2  # a byte 2 fails every verification
    rows.append(row)
    return np.array(rows)


GRAPHS = {
    "planar, uniform": lambda rng: (planar(8), lambda n: np.full(n, 2.5)),
    "planar, tied": lambda rng: (planar(8), lambda n: rng.integers(1, 4, n).astype(float)),
    "random, tied": lambda rng: (random_graph_code(rng, 60, 150), lambda n: rng.integers(1, 4, n).astype(float)),
    "random, uniform": lambda rng: (random_graph_code(rng, 60, 150), lambda n: np.ones(n)),
    "random, continuous": lambda rng: (random_graph_code(rng, 70, 200), lambda n: rng.uniform(0.1, 5, n)),
}


@pytest.mark.parametrize("graph", GRAPHS)
def test_kept_searches_decode_as_fresh_ones(graph, rng):
    """`decode` and `batch_decode` keep the graph's searches between shots;
    `batch_decode_weighted` searches each shot afresh.  Every row agrees, before and
    after `set_edge_weights`, and a reweighted decoder agrees with a fresh build."""
    (checks, n), weights_of = GRAPHS[graph](rng)
    w = weights_of(n)
    dec = vd.BlossomDecoder(checks, n, list(w))
    syn = shots_with_defects(rng, len(checks))
    for _ in range(2):  # a cold, then a warm pass
        single = np.array([dec.decode(s) for s in syn])
        assert (dec.batch_decode(syn) == single).all()
        assert (dec.batch_decode_weighted(syn, np.tile(w, (len(syn), 1))) == single).all()
    w2 = weights_of(n)
    dec.set_edge_weights(list(w2))
    fresh = vd.BlossomDecoder(checks, n, list(w2))
    single = np.array([dec.decode(s) for s in syn])
    assert (single == np.array([fresh.decode(s) for s in syn])).all()
    assert (dec.batch_decode(syn) == single).all()
    assert (dec.batch_decode_weighted(syn, np.tile(w2, (len(syn), 1))) == single).all()


@pytest.mark.parametrize("args", [([[0], [0, 1]], 0, None), ([[0, 4294967295]], None, None)])
def test_no_qubits_gives_empty_rows(args):
    dec = vd.BlossomDecoder(*args)
    assert dec.n_qubits == 0
    syn = np.ones((3, dec.n_checks), np.uint8)
    assert dec.decode(syn[0]).shape == (0,)
    assert dec.batch_decode(syn).shape == (3, 0)
    assert dec.batch_decode_weighted(syn, np.zeros((3, 0))).shape == (3, 0)
    assert dec.set_edge_weights([]) is None


# ---- settings from the environment (read at every construction) ----------------------

def two_stars(t=10, bypass=5, leaves=21):
    """Two stars of 21 defect leaves each, joined hub to hub by a bypass of `bypass`
    edges and by a route of 2t + 1 edges whose middle edge joins two more defects.
    No boundary; 44 defects.  The least correction (weight 48) pairs the two middle
    defects and one leaf of each star across the bypass; that needs an edge between
    two leaves, which exists only when each leaf keeps at least 21 candidates.
    With fewer, the best remaining matching weighs 62."""
    links = []
    count = 0

    def node():
        nonlocal count
        count += 1
        return count - 1

    def path(a, b, length):
        prev = a
        for _ in range(length - 1):
            nxt = node()
            links.append((prev, nxt))
            prev = nxt
        links.append((prev, b))

    hub_a, hub_b = node(), node()
    star_a = [node() for _ in range(leaves)]
    star_b = [node() for _ in range(leaves)]
    links += [(hub_a, x) for x in star_a] + [(hub_b, x) for x in star_b]
    mid_a, mid_b = node(), node()
    path(hub_a, mid_a, t)
    links.append((mid_a, mid_b))
    path(mid_b, hub_b, t)
    path(hub_a, hub_b, bypass)
    checks = [[] for _ in range(count)]
    for q, (a, b) in enumerate(links):
        checks[a].append(q)
        checks[b].append(q)
    syn = np.zeros(count, np.uint8)
    syn[star_a + star_b + [mid_a, mid_b]] = 1
    return checks, len(links), syn


@pytest.mark.parametrize("value,weight", [
    (None, 62), ("2", 62), ("3", 62),  # 2 and 3 keep 14 and 20 candidates
    ("3.1", 48), ("4", 48), ("inf", 48), ("INF", 48), ("+Infinity", 48), ("1e1", 48), ("31e-1", 48),
    # Refused values fall back to 2.0.
    ("0", 62), ("-1", 62), ("-inf", 62), ("nan", 62), ("abc", 62), (" 4", 62), ("4 ", 62), ("", 62),
    ("0x10", 62), ("1e", 62), (".", 62),
])
def test_k_mult_from_the_environment(monkeypatch, value, weight):
    checks, n, syn = two_stars()
    if value is None:
        monkeypatch.delenv("VELMOR_BLOSSOM_K_MULT", raising=False)
    else:
        monkeypatch.setenv("VELMOR_BLOSSOM_K_MULT", value)
    dec = vd.BlossomDecoder(checks, n, None)
    corr = dec.decode(syn)
    assert (syndromes_of(parity(checks, n), corr) == syn).all()
    assert int(corr.sum()) == weight


def test_settings_are_fixed_at_construction(monkeypatch):
    checks, n, syn = two_stars()
    monkeypatch.setenv("VELMOR_BLOSSOM_K_MULT", "inf")
    wide = vd.BlossomDecoder(checks, n, None)
    monkeypatch.setenv("VELMOR_BLOSSOM_K_MULT", "1")
    assert int(wide.decode(syn).sum()) == 48
    assert int(vd.BlossomDecoder(checks, n, None).decode(syn).sum()) == 62


def pool_workers():
    """Thread ids of the blossom worker pools (Linux keeps 15 bytes of a name)."""
    tids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() == "velmor-blossom-":
                    tids.add(tid)
        except FileNotFoundError:
            pass
    return tids


@pytest.mark.parametrize("value,workers", [
    ("4", 4), ("+3", 3), ("0", 0), ("-4", 0), ("4x", 0), ("+", 0), ("-", 0), ("", 0), (" 2", 0),
    ("18446744073709551616", 0),
])
def test_intra_threads_builds_a_private_pool(monkeypatch, value, workers):
    before = pool_workers()
    monkeypatch.setenv("VELMOR_BLOSSOM_INTRA_THREADS", value)
    dec = chain()
    assert len(pool_workers() - before) == workers
    assert dec.decode(u8(1, 0)).tolist() == [1, 0, 0]
    del dec  # the last holder of the pool stops its workers
    assert pool_workers() - before == set()


def wakeups(tids):
    """Voluntary context switches of each worker once all of them sleep and the counts
    hold still: an idle worker only wakes when a loop is handed to its pool."""
    def read():
        counts = {}
        for tid in tids:
            with open(f"/proc/self/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f)
            counts[tid] = (fields["State"].split()[0], int(fields["voluntary_ctxt_switches"]))
        return counts

    previous = read()
    for _ in range(500):
        time.sleep(0.005)
        now = read()
        if now == previous and all(state == "S" for state, _ in now.values()):
            return {tid: c for tid, (_, c) in now.items()}
        previous = now
    raise AssertionError("pool workers never settled")


@pytest.mark.parametrize("par,n_checks,defects,parallel", [
    ("1", 20, 4, True),
    ("1", 20, 3, False),  # never below 4 defects
    ("0", 100, 40, False),
    ("0", 100, 41, True),  # always above 40
    ("true", 100, 6, True),  # another value: parallel from 63 checks on
    ("true", 62, 6, False),
    ("true", 63, 6, True),
    (None, 62, 6, False),
])
def test_intra_par_decides_where_the_searches_run(monkeypatch, rng, par, n_checks, defects, parallel):
    checks, n = repetition(n_checks + 1)
    before = pool_workers()
    monkeypatch.setenv("VELMOR_BLOSSOM_INTRA_THREADS", "2")
    if par is None:
        monkeypatch.delenv("VELMOR_BLOSSOM_INTRA_PAR", raising=False)
    else:
        monkeypatch.setenv("VELMOR_BLOSSOM_INTRA_PAR", par)
    dec = vd.BlossomDecoder(checks, n, None)
    monkeypatch.delenv("VELMOR_BLOSSOM_INTRA_THREADS")
    monkeypatch.delenv("VELMOR_BLOSSOM_INTRA_PAR", raising=False)
    plain = vd.BlossomDecoder(checks, n, None)
    tids = pool_workers() - before
    assert len(tids) == 2
    syn = np.zeros((20, n_checks), np.uint8)
    for row in syn:
        row[rng.choice(n_checks, defects, replace=False)] = 1
    start = wakeups(tids)
    single = np.array([dec.decode(s) for s in syn])
    woken = wakeups(tids) != start
    assert woken == parallel
    # Where the searches ran changes nothing in the result.
    assert (single == np.array([plain.decode(s) for s in syn])).all()
    assert (dec.batch_decode(syn) == single).all()


# ---- access rules --------------------------------------------------------------------

@pytest.mark.parametrize("call,message", [
    (lambda d: d.decode(u8(1, 0)), "Already mutably borrowed"),
    (lambda d: d.batch_decode(np.zeros((1, 2), np.uint8)), "Already mutably borrowed"),
    (lambda d: d.batch_decode_weighted(np.zeros((1, 2), np.uint8), np.ones((1, 3))), "Already mutably borrowed"),
    (lambda d: d.n_qubits, "Already mutably borrowed"),
    (lambda d: d.n_checks, "Already mutably borrowed"),
    (lambda d: d.edges, "Already mutably borrowed"),
    (lambda d: d.edge_weights, "Already mutably borrowed"),
    (lambda d: d.set_edge_weights([1, 1, 1]), "Already borrowed"),
    # Access is taken before the arguments are looked at.
    (lambda d: d.decode("not an array"), "Already mutably borrowed"),
    (lambda d: d.set_edge_weights("123"), "Already borrowed"),
])
def test_set_edge_weights_is_exclusive(call, message):
    dec = vd.BlossomDecoder(CHAIN, None, [1.0, 5.0, 1.0])
    r = Reenter(1.0, lambda: call(dec))
    dec.set_edge_weights([2.0, r, 3.0])
    assert isinstance(r.seen, RuntimeError) and str(r.seen) == message
    assert dec.edge_weights == [2.0, 1.0, 3.0]
    assert dec.decode(u8(1, 0)).tolist() == [1, 0, 0]
    assert dec.n_qubits == 3  # the flag is free again


def test_a_refused_reweighting_after_a_reentrant_one_changes_nothing():
    dec = vd.BlossomDecoder(CHAIN, None, [1.0, 5.0, 1.0])
    r = Reenter(1.0, lambda: dec.set_edge_weights([1, 1, 1]))
    with pytest.raises(ValueError):
        dec.set_edge_weights([r, -1.0, 1.0])
    assert isinstance(r.seen, RuntimeError)
    assert dec.edge_weights == [1.0, 5.0, 1.0]


@pytest.mark.parametrize("method", ["batch_decode", "batch_decode_weighted"])
def test_batches_release_the_lock_and_hold_shared_access(method, rng):
    """Another thread, between two meetings with the batch array's hold in the same call,
    reads and decodes beside the batch and is refused a reweighting."""
    checks, n = planar(11)
    h = parity(checks, n)
    dec = vd.BlossomDecoder(checks, n, None)
    errors = rng.random((1500, n)) < 0.03
    errors[-1] = False  # the probe zeroes the last bytes between calls
    syn = syndromes_of(h, errors)
    args = (np.ones((len(syn), n)),) if method == "batch_decode_weighted" else ()
    expected_first = dec.decode(syn[0]).tolist()
    weights = dec.edge_weights

    def beside():
        shared = (dec.n_qubits, dec.decode(syn[0]).tolist() == expected_first)
        try:
            dec.set_edge_weights(weights)  # the same weights: a reweighting outside a call changes nothing
            exclusive = "ok"
        except RuntimeError as e:
            exclusive = str(e)
        return shared, exclusive

    outs = []
    seen = beside_batch(lambda s: outs.append(getattr(dec, method)(s, *args)), syn, beside)
    assert seen == [((n, True), "Already borrowed")]
    assert (syndromes_of(h, outs[-1]) == syn).all()


# ---- latency ----------------------------------------------------------------------------

def test_latency_is_recorded_around_decodes_and_refused_weights():
    """In a fresh process: shape errors record nothing; a refused weight still does."""
    script = textwrap.dedent("""
        import numpy as np, velmor_decoder_v3 as vd
        dec = vd.BlossomDecoder([[0, 1], [1, 2]], None, None)
        for call in (lambda: dec.decode(np.zeros(3, np.uint8)),
                     lambda: dec.batch_decode(np.zeros((1, 3), np.uint8)),
                     lambda: dec.batch_decode_weighted(np.zeros((1, 2), np.uint8), np.ones((2, 3)))):
            try:
                call()
            except ValueError:
                pass
        print(vd.get_latency_quantiles() is None)
        try:
            dec.batch_decode_weighted(np.zeros((1, 2), np.uint8), np.array([[1.0, -1.0, 1.0]]))
        except ValueError:
            pass
        print(vd.get_latency_quantiles() is None)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "False"]
