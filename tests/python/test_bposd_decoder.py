"""BPOSDDecoder: one table of call x exception x message, corrections that reproduce every
solvable syndrome (brute-force oracle on small codes, every BP method and several OSD orders),
agreement of every decode path across Python threads, the released GIL, and the access and
array-hold rules seen through re-entrant argument conversion."""
import itertools
import math
import threading

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from gil_release import released_during
from reentry import Reenter

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
CHAIN = [[0, 1], [1, 2]]  # 2 checks, 3 qubits
METHODS = ["exact", "min_sum", "relay"]


def u8(*v):
    return np.array(v, dtype=np.uint8)


def strided(n):
    return np.zeros(2 * n, np.uint8)[::2]


def dec(checks=CHAIN, n_qubits=None, error_rate=0.01, *args, **kwargs):
    return vd.BPOSDDecoder(checks, n_qubits, error_rate, *args, **kwargs)


def check_matrix(checks, n_qubits):
    """Repeated indices cancel, as they do in every parity the decoder computes."""
    h = np.zeros((len(checks), n_qubits), np.int64)
    for c, qubits in enumerate(checks):
        for q in qubits:
            h[c, q] ^= 1
    return h


# (call, exception, message, notes)
ERRORS = [
    (lambda: dec(bp_method="Exact"), ValueError, 'bp_method must be "exact" or "min_sum", got "Exact"', []),
    (lambda: dec(bp_method='say "hi"\\\n\t\x01'), ValueError,
     'bp_method must be "exact" or "min_sum", got "say \\"hi\\"\\\\\\n\\t\\u{1}"', []),
    (lambda: dec(bp_method=""), ValueError, 'bp_method must be "exact" or "min_sum", got ""', []),
    (lambda: dec([]), ValueError, "check_to_qubits must be non-empty", []),
    (lambda: dec([[0, 1], []]), ValueError, "All checks must be non-empty", []),
    (lambda: dec([[4294967295], []]), ValueError, "All checks must be non-empty", []),
    (lambda: dec([[0, 4294967295]]), ValueError, "qubit index u32::MAX is reserved", []),
    (lambda: dec([[0, 1], [1, 5]], 3), ValueError, "qubit index 5 >= n_qubits 3 (largest allowed index is 2)", []),
    (lambda: dec([[0, 1], [1, 5]], 0), ValueError, "qubit index 5 >= n_qubits 0 (largest allowed index is 0)", []),
    # The method is mapped before the build, and every conversion comes before both.
    (lambda: dec([], bp_method="bogus"), ValueError, 'bp_method must be "exact" or "min_sum", got "bogus"', []),
    (lambda: dec([], None, 0.1, "bogus", -1), OverflowError, "can't convert negative int to unsigned",
     ["while processing 'osd_order'"]),
    (lambda: dec("01"), TypeError, "Can't extract `str` to `Vec`", ["while processing 'check_to_qubits'"]),
    (lambda: dec([[0, -1]]), OverflowError, "out of range integral type conversion attempted",
     ["while processing 'check_to_qubits'"]),
    (lambda: dec(CHAIN, -1), OverflowError, "can't convert negative int to unsigned", ["while processing 'n_qubits'"]),
    (lambda: dec(CHAIN, 2**64), OverflowError, "int too big to convert", ["while processing 'n_qubits'"]),
    (lambda: dec(CHAIN, "3"), TypeError, "'str' object cannot be interpreted as an integer",
     ["while processing 'n_qubits'"]),
    (lambda: dec(CHAIN, None, None), TypeError, "must be real number, not NoneType", ["while processing 'error_rate'"]),
    (lambda: dec(CHAIN, None, "0.1"), TypeError, "must be real number, not str", ["while processing 'error_rate'"]),
    (lambda: dec(bp_method=1), TypeError, "'int' object cannot be converted to 'PyString'",
     ["while processing 'bp_method'"]),
    (lambda: dec(osd_order=1.0), TypeError, "'float' object cannot be interpreted as an integer",
     ["while processing 'osd_order'"]),
    (lambda: vd.BPOSDDecoder(CHAIN, None), TypeError,
     "BPOSDDecoder.__new__() missing 1 required positional argument: 'error_rate'", []),
    (lambda: dec([[0, 1]], 2**62), MemoryError, "", []),
    # Single-syndrome methods.
    (lambda: dec().decode(u8(1)), ValueError, "Syndrome length 1 != n_checks 2", []),
    (lambda: dec().decode(np.zeros(0, np.uint8)), ValueError, "Syndrome length 0 != n_checks 2", []),
    (lambda: dec().decode(strided(2)), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", []),
    (lambda: dec().decode([1, 0]), TypeError, "'list' object cannot be converted to 'PyArray<uint8, Ix1>'",
     ["while processing 'syndrome'"]),
    (lambda: dec().decode(np.zeros((1, 2), np.uint8)), TypeError, "dimensionality mismatch:\n from=2, to=1",
     ["while processing 'syndrome'"]),
    (lambda: dec().decode(np.zeros(2, np.int64)), TypeError, "type mismatch:\n from=int64, to=uint8",
     ["while processing 'syndrome'"]),
    (lambda: dec().decode_timed(u8(1, 0, 0), 1.0), ValueError, "Syndrome length 3 != n_checks 2", []),
    (lambda: dec().decode_timed(strided(2), 1.0), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", []),
    (lambda: dec().decode_timed(strided(2), "1"), TypeError, "must be real number, not str",
     ["while processing 'max_latency_ms'"]),
    (lambda: dec().bp_decode(u8(1, 0, 0), 5), ValueError, "Syndrome length 3 != n_checks 2", []),
    (lambda: dec().bp_decode(strided(2), 5), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", []),
    (lambda: dec().bp_decode(u8(1), -1), OverflowError, "can't convert negative int to unsigned",
     ["while processing 'max_iterations'"]),
    # batch_decode: any number of dimensions; layout before shape.
    (lambda: dec().batch_decode(np.zeros((3, 2), np.uint8, order="F")), ValueError,
     f"Invalid syndromes: {NOT_CONTIGUOUS}", []),
    (lambda: dec().batch_decode(np.zeros((2, 3, 4), np.uint8)[:, :, ::2]), ValueError,
     f"Invalid syndromes: {NOT_CONTIGUOUS}", []),
    (lambda: dec().batch_decode(np.zeros((2, 3), np.uint8)), ValueError, "Expected shape (batch, 2), got [2, 3]", []),
    (lambda: dec().batch_decode(np.zeros((1, 2, 2), np.uint8)), ValueError,
     "Expected shape (batch, 2), got [1, 2, 2]", []),
    (lambda: dec().batch_decode(np.zeros(2, np.uint8)), ValueError, "Expected shape (batch, 2), got [2]", []),
    (lambda: dec().batch_decode(np.zeros((), np.uint8)), ValueError, "Expected shape (batch, 2), got []", []),
    # An empty array passes the layout check in any layout.
    (lambda: dec().batch_decode(np.zeros((2, 0, 4), np.uint8)[::2]), ValueError,
     "Expected shape (batch, 2), got [1, 0, 4]", []),
    (lambda: dec().batch_decode([[1, 0]]), TypeError, "'list' object cannot be converted to 'PyArray<uint8, IxDyn>'",
     ["while processing 'syndromes'"]),
    (lambda: dec().batch_decode(np.zeros((1, 2), np.float64)), TypeError, "type mismatch:\n from=float64, to=uint8",
     ["while processing 'syndromes'"]),
    # decode_batch_flat: exact product, then stride >= n_checks, all before anything is allocated.
    (lambda: dec().decode_batch_flat(strided(4), 2, 2), ValueError, f"Invalid syndromes array: {NOT_CONTIGUOUS}", []),
    (lambda: dec().decode_batch_flat(np.zeros(5, np.uint8), 2, 2), ValueError,
     "Expected 4 bytes for 2 shots × stride 2, got 5", []),
    (lambda: dec().decode_batch_flat(np.zeros(0, np.uint8), 2**32, 2**32), ValueError,
     "Expected 18446744073709551616 bytes for 4294967296 shots × stride 4294967296, got 0", []),
    (lambda: dec().decode_batch_flat(np.zeros(0, np.uint8), 2**64 - 1, 2**64 - 1), ValueError,
     "Expected 340282366920938463426481119284349108225 bytes for 18446744073709551615 shots × "
     "stride 18446744073709551615, got 0", []),
    (lambda: dec().decode_batch_flat(np.zeros(2, np.uint8), 2, 1), ValueError, "stride 1 is smaller than n_checks 2",
     []),
    (lambda: dec().decode_batch_flat(np.zeros(0, np.uint8), 2**40, 0), ValueError,
     "stride 0 is smaller than n_checks 2", []),
    (lambda: dec().decode_batch_flat(np.zeros((2, 2), np.uint8), 2, 2), TypeError,
     "dimensionality mismatch:\n from=2, to=1", ["while processing 'syndromes'"]),
    (lambda: dec().decode_batch_flat(np.zeros(4, np.uint8), -2, 2), OverflowError,
     "can't convert negative int to unsigned", ["while processing 'num_shots'"]),
    (lambda: dec().decode_batch_flat(strided(4), 2, "2"), TypeError, "'str' object cannot be interpreted as an integer",
     ["while processing 'stride'"]),
]


@pytest.mark.parametrize("call,exc,message,notes", ERRORS, ids=[str(i) for i in range(len(ERRORS))])
def test_error_table(call, exc, message, notes):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == notes


def test_class_surface():
    cls = vd.BPOSDDecoder
    assert cls.__module__ == "builtins" and cls.__qualname__ == "BPOSDDecoder"
    assert cls.__text_signature__ == "(check_to_qubits, n_qubits, error_rate, bp_method=None, osd_order=None)"
    assert cls.__doc__ == ""
    for name, sig in [("decode", "($self, syndrome)"), ("batch_decode", "($self, syndromes)"),
                      ("decode_batch_flat", "($self, syndromes, num_shots, stride)"),
                      ("decode_timed", "($self, syndrome, max_latency_ms)"),
                      ("bp_decode", "($self, syndrome, max_iterations)")]:
        assert getattr(cls, name).__text_signature__ == sig
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    d = dec()
    with pytest.raises(AttributeError):
        d.n_qubits = 4


def test_defaults_are_exact_bp_without_osd_sweep(rng):
    d = dec()
    assert (d.n_checks, d.n_qubits) == (2, 3)
    assert dec(CHAIN, 7).n_qubits == 7
    checks, n = vd.py_generate_biconnected_qldpc_checks(11, 4)
    default = vd.BPOSDDecoder(checks, n, 0.08)
    explicit = vd.BPOSDDecoder(check_to_qubits=checks, n_qubits=n, error_rate=0.08, bp_method="exact", osd_order=0)
    min_sum = vd.BPOSDDecoder(checks, n, 0.08, "min_sum")
    syn = (rng.random((64, n)) < 0.4).astype(np.uint8)
    assert (default.batch_decode(syn) == explicit.batch_decode(syn)).all()
    beliefs = np.array([default.bp_decode(s, 7) for s in syn])
    assert (beliefs == np.array([explicit.bp_decode(s, 7) for s in syn])).all()
    assert not (beliefs == np.array([min_sum.bp_decode(s, 7) for s in syn])).all()


@pytest.mark.parametrize("error_rate,p", [
    (0.01, 0.01), (0.5, 0.5), (0, 1e-10), (-3, 1e-10), (1, 0.9999999999), (7, 0.9999999999),
    (float("nan"), 0.1), (float("inf"), 0.1), (True, 0.9999999999),
])
def test_zero_iterations_return_the_prior(error_rate, p):
    # Qubits beyond the largest index belong to no check and keep the prior too.
    d = dec(CHAIN, 5, error_rate, "relay")
    beliefs = d.bp_decode(u8(1, 1), 0)
    assert beliefs.dtype == np.float64
    assert beliefs.tolist() == [math.log((1 - p) / p)] * 5
    assert d.bp_decode(u8(1, 1), 50)[3:].tolist() == [math.log((1 - p) / p)] * 2


def test_time_budget():
    d = dec()
    syn = u8(1, 0)
    assert d.decode(syn).tolist() == [1, 0, 0]
    # No sweep: every reliability ties, so OSD-0 pivots on the highest qubits first.
    assert d.decode_timed(syn, 0.0).tolist() == [0, 1, 1]
    assert d.decode_timed(syn, -1.0).tolist() == [0, 1, 1]
    for budget in (float("nan"), float("inf"), 1e9, 10**6):
        assert d.decode_timed(syn, budget).tolist() == [1, 0, 0]


# ---- corrections against a brute-force oracle ---------------------------------------


def graph_like(rng):
    n_checks, n_qubits = int(rng.integers(2, 7)), int(rng.integers(2, 9))
    checks = [[] for _ in range(n_checks)]
    for q in range(n_qubits):
        for c in rng.choice(n_checks, size=rng.integers(1, 3), replace=False):
            checks[c].append(int(q))
    return [c for c in checks if c] or [[0]], None


def hyperedge(rng):
    n_checks, n_qubits = int(rng.integers(2, 8)), int(rng.integers(3, 10))
    # Repeated indices are kept (and cancel); a few spare qubits belong to no check.
    checks = [rng.choice(n_qubits, size=rng.integers(1, 5)).tolist() for _ in range(n_checks)]
    return checks, n_qubits + int(rng.integers(0, 2))


def qldpc(rng):
    n, degree = [(7, 3), (8, 3), (10, 3), (8, 4), (10, 4)][int(rng.integers(0, 5))]
    return vd.py_generate_biconnected_qldpc_checks(n, degree)


def solvable_syndromes(h):
    n = h.shape[1]
    errors = np.array(list(itertools.product((0, 1), repeat=n)), np.int64)
    return {tuple(s) for s in (errors @ h.T) % 2}


@pytest.mark.parametrize("family,codes", [(graph_like, 8), (hyperedge, 8), (qldpc, 3)])
def test_every_solvable_syndrome_is_reproduced(family, codes, rng):
    for _ in range(codes):
        checks, n_qubits = family(rng)
        ref = vd.BPOSDDecoder(checks, n_qubits, 0.1)
        n_c, n_q = ref.n_checks, ref.n_qubits
        h = check_matrix(checks, n_q)
        solvable = solvable_syndromes(h)
        every = np.array(list(itertools.product((0, 1), repeat=n_c)), np.uint8)
        for method, order, p in itertools.product(METHODS, (0, 1, 3, 2**64 - 1), (0.02, 0.2)):
            d = vd.BPOSDDecoder(checks, n_qubits, p, method, order)
            out = d.batch_decode(every)
            assert out.shape == (len(every), n_q) and set(np.unique(out)) <= {0, 1}
            for s, c in zip(every, out):
                if tuple(s) in solvable:
                    assert ((h @ c) % 2 == s).all(), (checks, method, order, s)
            assert (out == d.decode_batch_flat(every.reshape(-1), len(every), n_c).reshape(out.shape)).all()
            for s, c in zip(every[::7], out[::7]):
                assert (d.decode(s) == c).all()
                assert (d.decode_timed(s, float("nan")) == c).all()


@pytest.mark.parametrize("method", METHODS)
def test_qldpc_corrections_reproduce_random_syndromes(method, rng):
    checks, n = vd.py_generate_biconnected_qldpc_checks(40, 5)
    h = check_matrix(checks, n)
    errors = (rng.random((200, n)) < 0.05).astype(np.int64)
    syn = ((errors @ h.T) % 2).astype(np.uint8)
    for order in (0, 4):
        out = vd.BPOSDDecoder(checks, n, 0.05, method, order).batch_decode(syn)
        assert (((out.astype(np.int64) @ h.T) % 2) == syn).all()


# ---- batches, threads and the interpreter lock ------------------------------------------


def test_batch_shapes_and_padding(rng):
    d = dec(CHAIN, 4, 0.1, "min_sum", 2)
    assert d.batch_decode(np.zeros((0, 2), np.uint8)).shape == (0, 4)
    assert d.batch_decode(np.zeros((0, 2), np.uint8, order="F")).shape == (0, 4)
    for stride in (0, 1, 2, 2**64 - 1):
        empty = d.decode_batch_flat(np.zeros(0, np.uint8), 0, stride)
        assert empty.shape == (0,) and empty.dtype == np.uint8
    syn = (rng.random((9, 2)) < 0.5).astype(np.uint8)
    padded = np.full((9, 5), 1, np.uint8)  # the bytes past n_checks are ignored
    padded[:, :2] = syn
    flat = d.decode_batch_flat(padded.reshape(-1), 9, 5)
    assert flat.shape == (36,)
    assert (flat.reshape(9, 4) == d.batch_decode(syn)).all()


def test_threads_decoding_at_once_agree_with_single_shots(rng):
    checks, n = vd.py_generate_biconnected_qldpc_checks(30, 4)
    d = vd.BPOSDDecoder(checks, n, 0.05, "relay", 2)
    work = [(rng.random((120, n)) < 0.1).astype(np.uint8) for _ in range(6)]
    expected = [np.array([d.decode(s) for s in syn]) for syn in work]
    barrier = threading.Barrier(len(work))
    failures = []

    def worker(i):
        barrier.wait()
        for _ in range(3):
            if not (d.batch_decode(work[i]) == expected[i]).all():
                failures.append(("batch", i))
            if not all((d.decode(s) == e).all() for s, e in zip(work[i][:20], expected[i])):
                failures.append(("single", i))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(work))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_batch_decode_lets_other_threads_run(rng):
    """The batch is held for reading exactly while batch_decode runs, so another thread that
    sees the hold was running Python code during the decode: the lock was released."""
    checks, n = vd.py_generate_biconnected_qldpc_checks(60, 5)
    d = vd.BPOSDDecoder(checks, n, 0.05, "exact", 3)
    syn = (rng.random((300, n)) < 0.3).astype(np.uint8)
    assert released_during(d.batch_decode, syn) == ["The given array is already borrowed"]


# ---- access flag and array holds, by re-entrancy ------------------------------------------


@pytest.mark.parametrize("which", ["bp_decode", "decode_timed", "num_shots", "stride"])
def test_shared_access_and_holds_by_reentrancy(which):
    d = dec()
    syn = u8(1, 0)
    expected = d.decode(syn).tolist()
    call = {
        "bp_decode": lambda r: d.bp_decode(syn, r),
        "decode_timed": lambda r: d.decode_timed(syn, r),
        "num_shots": lambda r: d.decode_batch_flat(syn, r, 2),
        "stride": lambda r: d.decode_batch_flat(syn, 1, r),
    }[which]
    value = 2 if which == "stride" else 1
    # Shared users: the same decoder, reading the same held syndrome, is fine.
    for action, want in [(lambda: d.decode(syn).tolist(), expected), (lambda: d.n_qubits, 3),
                         (lambda: d.batch_decode(syn.reshape(1, 2)).tolist(), [expected])]:
        r = Reenter(value, action)
        call(r)
        assert r.seen == want
    # A writer into the held syndrome is refused, and nothing is written.
    writer = vd.UnionFindDecoder([[0, 1]])
    r = Reenter(value, lambda: writer.decode_into(u8(1), syn))
    call(r)
    assert isinstance(r.seen, vd.InternalFailure) and str(r.seen) == "The given array is already borrowed"
    assert syn.tolist() == [1, 0]
    # The hold ends with the call.
    assert writer.decode_into(u8(1), syn) is None
