"""HybridCascadeDecoder: construction and method errors, the counters and their accounting,
batch rows against single decodes for both escalations, the timed forms, and access flags."""
import threading

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from codes import fortran, parity, planar, sample, strided, syndromes_of
from error_table import check_raises
from gil_release import released_during
from reentry import Reenter

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
REP = [[0, 1], [1, 2], [2, 3], [3, 4]]  # 4 checks, 5 qubits
C = vd.HybridCascadeDecoder


def rep(d):
    return vd.py_generate_repetition_code_checks(d)


def one_hot(n, *at):
    s = np.zeros(n, np.uint8)
    s[list(at)] = 1
    return s


def counters(dec):
    return (dec.prefilter_hits, dec.escalations, dec.prefilter_wall_us, dec.escalation_wall_us)


# (call, exception, message, note)
ERRORS = [
    (lambda: C(REP, escalation="BPOSD"), ValueError,
     "Unknown escalation decoder 'BPOSD': expected 'blossom' or 'bposd'", None),
    (lambda: C(REP, escalation=""), ValueError, "Unknown escalation decoder '': expected 'blossom' or 'bposd'", None),
    (lambda: C([], escalation="bposd"), ValueError, "check_to_qubits must be non-empty", None),
    (lambda: C([[0, 1], []], escalation="bposd"), ValueError, "All checks must be non-empty", None),
    (lambda: C(REP, 3, escalation="bposd"), ValueError, "qubit index 4 >= n_qubits 3 (largest allowed index is 2)",
     None),
    # Conversions, in argument order, before the escalation name is looked at.
    (lambda: C("abc"), TypeError, "Can't extract `str` to `Vec`", "check_to_qubits"),
    (lambda: C(REP, -1, escalation="x"), OverflowError, None, "n_qubits"),
    (lambda: C(REP, None, "abcde", escalation="x"), TypeError, "Can't extract `str` to `Vec`", "edge_weights"),
    (lambda: C(REP, None, None, -2, escalation="x"), OverflowError, None, "max_accept_weight"),
    (lambda: C(REP, escalation=5), TypeError, None, "escalation"),
    (lambda: C(REP, escalation="x", error_rate="high"), TypeError, None, "error_rate"),
    # decode / decode_timed: conversions, contiguity, length.
    (lambda: C(REP).decode(np.zeros((1, 4), np.uint8)), TypeError, None, "syndrome"),
    (lambda: C(REP).decode_timed(np.zeros(4, np.uint8), "soon"), TypeError, None, "max_latency_ms"),
    (lambda: C(REP).decode(strided(4)), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
    (lambda: C(REP).decode_timed(strided(3), 1.0), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
    (lambda: C(REP).decode(np.zeros(3, np.uint8)), ValueError, "Syndrome length 3 != n_checks 4", None),
    (lambda: C(REP).decode_timed(strided(0), 1.0), ValueError, "Syndrome length 0 != n_checks 4", None),
    # batches: conversions, layout, width (also for empty arrays).
    (lambda: C(REP).batch_decode(np.zeros(4, np.uint8)), TypeError, None, "syndromes"),
    (lambda: C(REP).batch_decode_timed(np.zeros((1, 4), np.uint8), None), TypeError, None, "max_latency_ms"),
    (lambda: C(REP).batch_decode(fortran((2, 4))), ValueError, f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
    (lambda: C(REP).batch_decode_timed(fortran((2, 4)), 1.0), ValueError, f"Invalid syndromes: {NOT_CONTIGUOUS}",
     None),
    (lambda: C(REP).batch_decode(np.zeros((3, 5), np.uint8)), ValueError, "Expected shape (batch, 4), got [3, 5]",
     None),
    (lambda: C(REP).batch_decode_timed(np.zeros((0, 3), np.uint8), 1.0), ValueError,
     "Expected shape (batch, 4), got [0, 3]", None),
]


@pytest.mark.parametrize("call,exc,message,note", ERRORS)
def test_errors(call, exc, message, note):
    check_raises(call, exc, message, note)


def test_a_refused_call_changes_no_counter():
    dec = C(REP)
    dec.decode(one_hot(4, 1))
    before = counters(dec)
    for call in (lambda: dec.decode(np.ones(3, np.uint8)), lambda: dec.batch_decode(np.ones((2, 5), np.uint8)),
                 lambda: dec.decode_timed(np.ones(5, np.uint8), 1.0)):
        with pytest.raises(ValueError):
            call()
    assert counters(dec) == before


def test_signatures_docstrings_and_properties():
    assert C.__text_signature__ == (
        "(check_to_qubits, n_qubits=None, edge_weights=None, max_accept_weight=None, escalation=None, "
        "error_rate=None)")
    assert C.decode.__text_signature__ == "($self, syndrome)"
    assert C.decode_timed.__text_signature__ == "($self, syndrome, max_latency_ms)"
    assert C.batch_decode_timed.__text_signature__ == "($self, syndromes, max_latency_ms)"
    assert C.batch_decode.__doc__.startswith("`batch_decode(syndromes: np.ndarray) -> np.ndarray`\n\nBatch cascade "
                                             "decode — runs the Union-Find pre-filter in parallel\n")
    assert C.prefilter_wall_us.__doc__.startswith("Cumulative wall-clock microseconds spent in the pre-filter phase\n")
    assert C.escalation_wall_us.__doc__.endswith("(Blossom or BP-OSD) across every decode call so far.")
    assert C.prefilter_hits.__doc__ is None
    dec = C(REP, None, None, None, "bposd", 0.2)
    assert (dec.n_qubits, dec.n_checks) == (5, 4)
    assert (C(REP, 9).n_qubits, C(REP, 9, escalation="bposd").n_qubits) == (9, 9)
    assert counters(dec) == (0, 0, 0.0, 0.0) and dec.prefilter_hit_rate == 0.0
    assert type(dec.prefilter_hits) is int and type(dec.prefilter_wall_us) is float


def test_trivial_accepted_and_escalated_shots_are_counted_apart():
    checks, n = rep(11)  # one defect at check 4: union-find weight 5 > the limit 4
    dec = C(checks, n)
    assert dec.decode(np.zeros(10, np.uint8)).tolist() == [0] * 11
    assert counters(dec) == (0, 0, 0.0, 0.0)
    assert dec.decode(one_hot(10, 0)).tolist() == [1] + [0] * 10
    assert (dec.prefilter_hits, dec.escalations, dec.escalation_wall_us) == (1, 0, 0.0)
    assert dec.prefilter_hit_rate == 1.0
    assert dec.prefilter_wall_us > 0.0
    assert dec.decode(one_hot(10, 3)).sum() == 4  # weight 4: accepted at the limit
    assert (dec.prefilter_hits, dec.escalations) == (2, 0)
    fixed = dec.decode(one_hot(10, 4))
    assert (dec.prefilter_hits, dec.escalations) == (2, 1)
    assert dec.escalation_wall_us > 0.0
    assert dec.prefilter_hit_rate == 2 / 3
    assert syndromes_of(parity(checks, n), fixed[None]).tolist() == [one_hot(10, 4).tolist()]


@pytest.mark.parametrize("max_accept,hits", [(0, 0), (None, 4), (1000, 8)])
def test_max_accept_weight(max_accept, hits):
    checks, n = rep(21)
    dec = C(checks, n, None, max_accept)
    rows = np.array([one_hot(20, k) for k in range(8)])  # union-find weights 1 .. 8
    dec.batch_decode(rows)
    assert (dec.prefilter_hits, dec.escalations) == (hits, 8 - hits)


def test_a_code_with_a_hyperedge_escalates_every_non_trivial_shot():
    checks, n = vd.py_generate_surface_code_checks(3)
    dec = C(checks, n)
    _, syn = sample(checks, n, 0.1, 40, seed=1)
    dec.batch_decode(syn)
    assert dec.prefilter_hits == 0
    assert dec.escalations == int(syn.any(axis=1).sum()) > 0


def test_batch_accounting_and_the_empty_batch():
    checks, n = rep(11)
    dec = C(checks, n)
    empty = dec.batch_decode(np.zeros((0, 10), np.uint8))
    assert empty.shape == (0, 11) and empty.dtype == np.uint8
    assert counters(dec) == (0, 0, 0.0, 0.0)
    rows = [np.zeros(10, np.uint8)] * 3 + [one_hot(10, k) for k in (0, 1, 2, 8, 9)] + [one_hot(10, 4), one_hot(10, 5)]
    out = dec.batch_decode_timed(np.array(rows), 5.0)
    assert (dec.prefilter_hits, dec.escalations) == (5, 2)
    assert out[:3].sum() == 0
    single = C(checks, n)
    assert np.array_equal(out, np.array([single.decode(r) for r in rows]))


@pytest.mark.parametrize("escalation", ["blossom", "bposd"])
@pytest.mark.parametrize("p", [0.003, 0.05])
def test_batch_rows_equal_single_decodes_and_explain_their_syndromes(escalation, p):
    checks, n = planar(7)
    _, syn = sample(checks, n, p, 300, seed=int(p * 1000))
    dec = C(checks, n, escalation=escalation, error_rate=0.05, max_accept_weight=2)
    batch = dec.batch_decode(syn)
    timed = dec.batch_decode_timed(syn, 1e9)
    single = np.array([dec.decode(s) for s in syn])
    assert np.array_equal(batch, single) and np.array_equal(timed, single)
    assert np.array_equal(syndromes_of(parity(checks, n), batch), syn)
    escalated = dec.escalations // 3
    assert (escalated >= 4) == (p > 0.01)  # both escalation paths of the batch
    assert dec.prefilter_hits + dec.escalations == 3 * int(syn.any(axis=1).sum())


def test_unused_arguments_have_no_effect():
    checks, n = planar(5)
    _, syn = sample(checks, n, 0.08, 100, seed=3)
    bposd = C(checks, n, escalation="bposd", max_accept_weight=0).batch_decode(syn)
    weighted = C(checks, n, [float(q % 5 + 1) for q in range(n)], 0, "bposd").batch_decode(syn)
    assert np.array_equal(bposd, weighted)
    blossom = C(checks, n, max_accept_weight=0).batch_decode(syn)
    assert np.array_equal(blossom, C(checks, n, None, 0, None, 0.4).batch_decode(syn))
    assert np.array_equal(blossom, vd.BlossomDecoder(checks, n, None).batch_decode(syn))


def test_timed_forms_hand_the_budget_to_bp_osd_only():
    checks, n = planar(5)
    _, syn = sample(checks, n, 0.08, 60, seed=9)
    blossom = C(checks, n, max_accept_weight=0)
    assert np.array_equal(blossom.batch_decode_timed(syn, 0.0), blossom.batch_decode(syn))
    assert np.array_equal(blossom.decode_timed(syn[1], float("nan")), blossom.decode(syn[1]))
    bposd = C(checks, n, max_accept_weight=0, escalation="bposd", error_rate=0.08)
    reference = vd.BPOSDDecoder(checks, n, 0.08, "exact", 0)
    assert np.array_equal(bposd.batch_decode_timed(syn, 1e9), reference.batch_decode(syn))
    stopped = bposd.batch_decode_timed(syn, 0.0)
    # No sweep runs within a budget of 0: OSD on the priors still explains every syndrome.
    assert np.array_equal(syndromes_of(parity(checks, n), stopped), syn)
    assert not np.array_equal(stopped, reference.batch_decode(syn))
    assert np.array_equal(np.array([bposd.decode_timed(s, 0.0) for s in syn]), stopped)


def test_concurrent_batches_add_up():
    checks, n = planar(5)
    _, syn = sample(checks, n, 0.05, 500, seed=4)
    dec = C(checks, n, max_accept_weight=3)
    dec.batch_decode(syn)
    once = (dec.prefilter_hits, dec.escalations)
    threads = [threading.Thread(target=dec.batch_decode, args=(syn,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (dec.prefilter_hits, dec.escalations) == (5 * once[0], 5 * once[1])


@pytest.mark.parametrize("method,call,message", [
    # Inside decode_timed (exclusive): every call on the object is refused.
    ("decode_timed", lambda d: d.decode(np.zeros(4, np.uint8)), "Already borrowed"),
    ("decode_timed", lambda d: d.batch_decode(np.zeros((1, 4), np.uint8)), "Already mutably borrowed"),
    ("decode_timed", lambda d: d.prefilter_hits, "Already mutably borrowed"),
    ("decode_timed", lambda d: d.n_checks, "Already mutably borrowed"),
    # Inside batch_decode_timed (shared): single decodes are refused, shared calls run.
    ("batch_decode_timed", lambda d: d.decode_timed(np.zeros(4, np.uint8), 1.0), "Already borrowed"),
    ("batch_decode_timed", lambda d: d.prefilter_hit_rate, "ok"),
    ("batch_decode_timed", lambda d: d.batch_decode(np.zeros((1, 4), np.uint8)), "ok"),
])
def test_access(method, call, message):
    dec = C(REP)
    r = Reenter(1.0, lambda: call(dec))
    arg = np.zeros(4, np.uint8) if method == "decode_timed" else np.zeros((2, 4), np.uint8)
    getattr(dec, method)(arg, r)
    assert r.text == message
    assert dec.decode(one_hot(4, 0)).tolist() == [1, 0, 0, 0, 0]  # the flag is free again


@pytest.mark.parametrize("timed", [False, True])
def test_batches_release_the_lock(timed):
    checks, n = planar(9)
    _, syn = sample(checks, n, 0.02, 2000, seed=6)
    dec = C(checks, n, max_accept_weight=1)
    call = (lambda s: dec.batch_decode_timed(s, 1.0)) if timed else dec.batch_decode
    assert released_during(call, syn) == ["The given array is already borrowed"]
