"""UnionFindDecoder and FastUnionFindDecoder: one table of class x call x expected error,
agreement of every decode path, and the access-flag and array-hold rules."""
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from gil_release import released_during
from reentry import Reenter

CLASSES = [vd.UnionFindDecoder, vd.FastUnionFindDecoder]
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
REP = [[0, 1], [1, 2], [2, 3]]  # 3 checks, 4 qubits


def u8(*v):
    return np.array(v, dtype=np.uint8)


def strided(n):
    return np.zeros(2 * n, dtype=np.uint8)[::2]


# (class name or None for both, call, exception, message)
ERRORS = [
    (None, lambda c: c([]), ValueError, "check_to_qubits must be non-empty"),
    (None, lambda c: c([[0, 1], []]), ValueError, "All checks must be non-empty"),
    (None, lambda c: c([[0, 4294967295]]), ValueError, "Invalid qubit index (u32::MAX)"),
    (None, lambda c: c([[0, 7], [7, 2]], 5), ValueError, "Qubit index 7 >= n_qubits 5"),
    (None, lambda c: c(REP, hyperedge_policy="Reject"), ValueError,
     "unknown hyperedge_policy 'Reject': expected 'reject' or 'best_effort_verified'"),
    (None, lambda c: c(REP, hyperedge_policy=" reject"), ValueError,
     "unknown hyperedge_policy ' reject': expected 'reject' or 'best_effort_verified'"),
    (None, lambda c: c([[0, 1], [1, 2], [1, 3]]), ValueError,
     "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
     "Qubit 1 participates in 3 checks (hyperedge).\n"
     "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
     "HyperedgePolicy::BestEffortVerified.\n(Codes from generate_surface_code_checks() contain weight-4 checks)"),
    (None, lambda c: c(REP, edge_weights=[1, 2]), ValueError, "qubit_weights length 2 != n_qubits 4"),
    (None, lambda c: c(REP, edge_weights=[1, float("nan"), 1, 1]), ValueError,
     "qubit_weights[1] is NaN — weights must be finite"),
    (None, lambda c: c(REP, edge_weights=[0, 0, 0, 0]), ValueError,
     "no edge carries a positive weight — cannot build a weighted growth metric"),
    ("UnionFindDecoder", lambda c: c(REP).decode(u8(0, 1)), ValueError,
     "Syndrome length (2) does not match n_checks (3)"),
    ("FastUnionFindDecoder", lambda c: c(REP).decode(u8(0, 1)), ValueError, "Syndrome length mismatch: 2 != 3"),
    ("UnionFindDecoder", lambda c: c(REP).decode(strided(3)), ValueError, f"Invalid syndrome array: {NOT_CONTIGUOUS}"),
    ("FastUnionFindDecoder", lambda c: c(REP).decode(strided(3)), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}"),
    ("UnionFindDecoder", lambda c: c(REP).decode(np.zeros(0, np.uint8)), ValueError,
     "Syndrome length (0) does not match n_checks (3)"),
    ("UnionFindDecoder", lambda c: c(REP).batch_decode(np.zeros((3, 2), np.uint8, order="F")), ValueError,
     f"Invalid syndromes array: {NOT_CONTIGUOUS}"),
    ("FastUnionFindDecoder", lambda c: c(REP).batch_decode(np.zeros((3, 2), np.uint8, order="F")), ValueError,
     f"Invalid syndromes: {NOT_CONTIGUOUS}"),
    (None, lambda c: c(REP).batch_decode(np.zeros((5, 4), np.uint8)), ValueError,
     "Expected shape (batch, 3), got [5, 4]"),
    (None, lambda c: c(REP).decode_batch_flat(np.zeros(7, np.uint8), 2, 3), ValueError,
     "Expected 6 bytes for 2 shots × stride 3, got 7"),
    (None, lambda c: c(REP).decode_batch_flat(np.zeros(0, np.uint8), 2**63, 4), ValueError,
     "Expected 36893488147419103232 bytes for 9223372036854775808 shots × stride 4, got 0"),
    (None, lambda c: c(REP).decode_batch_flat(strided(6), 2, 3), ValueError,
     f"Invalid syndromes array: {NOT_CONTIGUOUS}"),
    ("UnionFindDecoder", lambda c: c(REP).decode_batch_into_flat(np.zeros(6, np.uint8), 2, 3, np.zeros(7, np.uint8)),
     ValueError, "Expected 8 bytes for 2 shots × 4 qubits, got 7"),
    ("FastUnionFindDecoder",
     lambda c: c(REP).decode_batch_into_flat(np.zeros(6, np.uint8), 2, 3, np.zeros(7, np.uint8)),
     ValueError, "Expected 8 bytes for 2 shots, got 7"),
    (None, lambda c: c(REP).decode_batch_into_flat(np.zeros(6, np.uint8), 2, 3, strided(8)), ValueError,
     f"Invalid corrections array: {NOT_CONTIGUOUS}"),
    ("UnionFindDecoder", lambda c: c(REP).decode_into(u8(0, 1, 0), np.zeros(3, np.uint8)), ValueError,
     "Correction buffer length (3) does not match n_qubits (4)"),
    ("UnionFindDecoder", lambda c: c(REP).decode_into(u8(0, 1, 0), strided(4)), ValueError,
     f"Invalid correction array: {NOT_CONTIGUOUS}"),
    ("UnionFindDecoder", lambda c: c(REP).decode_into(u8(0, 1), np.zeros(3, np.uint8)), ValueError,
     "Syndrome length (2) does not match n_checks (3)"),
]


ERROR_CASES = [(cls, call, exc, message) for only, call, exc, message in ERRORS
               for cls in CLASSES if only in (None, cls.__name__)]


@pytest.mark.parametrize("cls,call,exc,message", ERROR_CASES,
                         ids=[f"{c.__name__}-{i}" for i, (c, *_rest) in enumerate(ERROR_CASES)])
def test_error_table(cls, call, exc, message):
    with pytest.raises(exc) as info:
        call(cls)
    assert str(info.value) == message


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("call,exc,arg", [
    (lambda c: c("01"), TypeError, "check_to_qubits"),
    (lambda c: c(REP, -1), OverflowError, "n_qubits"),
    (lambda c: c(REP, hyperedge_policy=3), TypeError, "hyperedge_policy"),
    # All conversions come before the policy check.
    (lambda c: c(REP, hyperedge_policy="bogus", edge_weights="1234"), TypeError, "edge_weights"),
    (lambda c: c(REP).decode([0, 1, 0]), TypeError, "syndrome"),
    (lambda c: c(REP).decode(np.zeros(3, np.float64)), TypeError, "syndrome"),
    (lambda c: c(REP).batch_decode(np.zeros(3, np.uint8)), TypeError, "syndromes"),
    (lambda c: c(REP).decode_batch_flat(np.zeros(6, np.uint8), -1, 3), OverflowError, "num_shots"),
    (lambda c: c(REP).decode_batch_flat(np.zeros(6, np.uint8), 2, "3"), TypeError, "stride"),
])
def test_conversion_errors_carry_the_argument_note(cls, call, exc, arg):
    with pytest.raises(exc) as info:
        call(cls)
    assert info.value.__notes__ == [f"while processing '{arg}'"]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_stride_below_n_checks_is_refused_before_writing(cls):
    dec = cls(REP)
    out = np.full(8, 7, np.uint8)
    with pytest.raises(ValueError):
        dec.decode_batch_into_flat(np.zeros(4, np.uint8), 2, 2, out)
    assert (out == 7).all()
    with pytest.raises(ValueError):
        dec.decode_batch_flat(np.zeros(0, np.uint8), 1, 0)
    assert dec.decode_batch_flat(np.zeros(0, np.uint8), 0, 0).shape == (0,)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_properties_and_weights(cls):
    dec = cls(REP)
    assert (dec.n_checks, dec.n_qubits, dec.is_weighted) == (3, 4, False)
    assert cls(REP, 9).n_qubits == 9
    for bad in ([1.0], [1, float("inf"), 1, 1]):
        with pytest.raises(ValueError):
            dec.set_edge_weights(bad)
        assert dec.is_weighted is False
    assert dec.set_edge_weights([1, 2, 3, 4]) is None
    assert dec.is_weighted is True
    assert cls(REP, hyperedge_policy=None).decode(u8(1, 0, 0)).tolist() == \
        cls(REP, hyperedge_policy="reject").decode(u8(1, 0, 0)).tolist()


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("checks,weights,syndrome,expected", [
    # A long arm: growth must run until it ends by itself.
    ([[1], [1, 2], [2, 3], [3, 4]], None, [1, 0, 0, 0], None),
    # Weighted growth that used to stall with the cluster still odd.
    ([[0, 1], [1, 2], [2, 3]], [5, 1, 0.5, 5], [1, 1, 1], [1, 0, 1, 0]),
    ([[0, 1], [1, 2], [2, 3]], None, [0, 1, 0], None),
])
def test_corrections_reproduce_syndromes(cls, checks, weights, syndrome, expected):
    dec = cls(checks, edge_weights=weights)
    corr = dec.decode(np.array(syndrome, np.uint8))
    assert corr.dtype == np.uint8 and corr.shape == (dec.n_qubits,)
    h = vd.py_generate_parity_check_matrix(checks, dec.n_qubits)
    assert ((h.astype(int) @ corr) % 2).tolist() == syndrome
    if expected is not None:
        assert corr.tolist() == expected


def random_graph_code(rng, n_checks, n_qubits):
    checks = [[] for _ in range(n_checks)]
    for q in range(n_qubits):
        for c in rng.choice(n_checks, size=rng.integers(1, 3), replace=False):
            checks[c].append(q)
    return [c for c in checks if c] or [[0]]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
@pytest.mark.parametrize("weighted", [False, True])
def test_every_decode_path_agrees(cls, weighted, rng):
    checks = vd.py_generate_ring_code_checks(5)[0]
    dec = cls(checks, edge_weights=list(rng.uniform(0.5, 3, 25)) if weighted else None)
    n_c, n_q = dec.n_checks, dec.n_qubits
    for shots in (0, 1, 31, 32, 65):
        errors = (rng.random((shots, n_q)) < 0.1).astype(np.uint8)
        h = vd.py_generate_parity_check_matrix(checks, n_q).astype(int)
        syn = ((errors @ h.T) % 2).astype(np.uint8)
        batch = dec.batch_decode(syn)
        assert batch.shape == (shots, n_q)
        assert (((batch.astype(int) @ h.T) % 2) == syn).all()
        single = np.array([dec.decode(s) for s in syn], np.uint8).reshape(shots, n_q)
        assert (batch == single).all()
        assert (dec.decode_batch_flat(syn.reshape(-1), shots, n_c).reshape(shots, n_q) == batch).all()
        padded = np.zeros((shots, n_c + 5), np.uint8)
        padded[:, :n_c] = syn
        padded[:, n_c:] = 1  # padding is ignored
        out = np.full(shots * n_q, 9, np.uint8)
        dec.decode_batch_into_flat(padded.reshape(-1), shots, n_c + 5, out)
        assert (out.reshape(shots, n_q) == batch).all()
        if cls is vd.UnionFindDecoder and shots:
            into = np.full(n_q, 9, np.uint8)
            dec.decode_into(syn[-1], into)
            assert (into == batch[-1]).all()


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_best_effort_verified_hyperedges_reproduce_solvable_syndromes(cls, rng):
    for _ in range(40):
        n_checks, n_qubits = int(rng.integers(2, 7)), int(rng.integers(2, 9))
        checks = [sorted(set(rng.choice(n_qubits, size=rng.integers(1, 4)).tolist())) for _ in range(n_checks)]
        dec = cls(checks, n_qubits, hyperedge_policy="best_effort_verified")
        h = vd.py_generate_parity_check_matrix(checks, n_qubits).astype(int)
        err = (rng.random(n_qubits) < 0.3).astype(int)
        syn = (h @ err % 2).astype(np.uint8)
        corr = dec.decode(syn)
        assert ((h @ corr) % 2 == syn).all()


def test_empty_batch_records_a_call():
    dec = vd.UnionFindDecoder(REP)
    out = dec.batch_decode(np.zeros((0, 3), np.uint8))
    assert out.shape == (0, 4)
    # The latency window is process-wide and other tests fill it: look in a fresh process.
    script = textwrap.dedent("""
        import numpy as np, velmor_decoder_v3 as vd
        dec = vd.UnionFindDecoder([[0, 1], [1, 2], [2, 3]])
        print(vd.get_latency_quantiles() is None)
        dec.batch_decode(np.zeros((0, 3), np.uint8))
        print(vd.get_latency_quantiles() is None)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert run.stdout.split() == ["True", "False"]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_access_flag_by_reentrancy(cls):
    dec = cls(REP)
    # A shared call in progress: another shared call is fine, an exclusive one is refused.
    r = Reenter(1, lambda: dec.n_qubits)
    dec.decode_batch_flat(np.zeros(3, np.uint8), r, 3)
    assert r.text == "ok"
    r = Reenter(1, lambda: dec.set_edge_weights([1, 1, 1, 1]))
    dec.decode_batch_flat(np.zeros(3, np.uint8), r, 3)
    assert isinstance(r.seen, RuntimeError) and str(r.seen) == "Already borrowed"
    assert dec.is_weighted is False


def test_exclusive_call_refuses_shared_users():
    dec = vd.UnionFindDecoder(REP)

    seen = []

    class Weight:
        def __float__(self):
            try:
                dec.decode(u8(0, 0, 0))
            except RuntimeError as e:
                seen.append(str(e))
            return 1.0

    dec.set_edge_weights([Weight(), 1, 1, 1])
    assert seen == ["Already mutably borrowed"]


def test_array_holds():
    dec = vd.UnionFindDecoder(REP)
    syn = np.zeros(3, np.uint8)
    ro = np.zeros(4, np.uint8)
    ro.flags.writeable = False
    with pytest.raises(vd.InternalFailure):
        dec.decode_into(syn, ro)
    # An output that overlaps the same call's input.
    buf = np.zeros(8, np.uint8)
    with pytest.raises(vd.InternalFailure):
        dec.decode_batch_into_flat(buf[:6], 2, 3, buf)
    assert not buf.any()


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_batch_releases_the_gil(cls):
    """The batch is held for reading exactly while batch_decode runs, so another thread that
    meets the hold was running Python code during the decode: the lock was released."""
    checks, _ = vd.py_generate_repetition_code_checks(200)
    dec = cls(checks)
    syn = (np.random.default_rng(1).random((2000, len(checks))) < 0.01).astype(np.uint8)
    assert released_during(dec.batch_decode, syn) == ["The given array is already borrowed"]
