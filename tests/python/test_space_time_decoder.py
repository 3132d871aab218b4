"""SpaceTimeDecoder: the constructor's error table in its check order, the round history,
small space-time scenarios with their fallback counters, and termination above p = 0.5."""
import math

import numpy as np
import pytest

import velmor_decoder_v3 as vd

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
REP = [[0, 1], [1, 2], [2, 3]]  # 3 checks, 4 qubits
REP6 = [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]]
NAN = float("nan")


def u8(values):
    return np.array(values, dtype=np.uint8)


def st(checks=REP, types=None, rounds=3, p_data=None, p_meas=None, **kw):
    n_q = 1 + max(q for c in checks for q in c)
    return vd.SpaceTimeDecoder(checks, [0] * len(checks) if types is None else types, rounds,
                               [0.1] * n_q if p_data is None else p_data,
                               [0.1] * len(checks) if p_meas is None else p_meas, **kw)


# (arguments, exception, message or None, note or None)
CONSTRUCTOR_ERRORS = [
    # Conversions, in argument order: the first bad argument wins.
    (("01", "x", -1, None, None), TypeError, "Can't extract `str` to `Vec`", "check_to_qubits"),
    ((REP, [0, 256, 0], -1, None, None), OverflowError, "out of range integral type conversion attempted",
     "check_types"),
    ((REP, "000", 3, [0.1] * 4, [0.1] * 3), TypeError, "Can't extract `str` to `Vec`", "check_types"),
    ((REP, [0, 0, 0], -1, "x", None), OverflowError, None, "n_rounds"),
    ((REP, [0, 0, 0], None, [0.1] * 4, [0.1] * 3), TypeError, None, "n_rounds"),
    ((REP, [0, 0, 0], 2**64, [0.1] * 4, [0.1] * 3), OverflowError, None, "n_rounds"),
    ((REP, [0, 0, 0], 3, [0.1, "x"], None), TypeError, None, "p_data"),
    ((REP, [0, 0, 0], 3, [0.1] * 4, None), TypeError, None, "p_meas"),
    ((REP, [0, 0, 0], 3, [0.1] * 4, [0.1] * 3, -1), OverflowError, None, "n_qubits"),
    # Then the build, each row also breaking every later rule.
    (([], [0], 0, [], []), ValueError, "check_to_qubits must be non-empty", None),
    ((REP, [0], 0, [], []), ValueError, "check_types length 1 must match check_to_qubits length 3", None),
    ((REP, [0, 0, 0], 0, [], []), ValueError, "n_rounds must be > 0", None),
    ((REP, [0, 0, 0], 1, [], [0.1]), ValueError, "p_meas length 1 must match check_to_qubits length 3", None),
    ((REP, [0, 0, 0], 1, [0.1], [0.1] * 3), ValueError, "p_data length 1 must match n_qubits 4", None),
    ((REP, [0, 0, 0], 1, [0.1] * 4, [0.1] * 3, 6), ValueError, "p_data length 4 must match n_qubits 6", None),
    (([[0, 1], []], [0, 0], 1, [0.1] * 2, [0.1] * 2), ValueError, "All checks must be non-empty", None),
    ((REP, [0, 0, 0], 1, [0.1, NAN, 0.1, 5], [7, 0.1, 0.1]), ValueError,
     "p_data[1] = NaN must be in [0.0, 1.0)", None),
    ((REP, [0, 0, 0], 1, [0.1, 0.1, 0.1, 1e21], [7, 0.1, 0.1]), ValueError,
     "p_data[3] = 1000000000000000000000 must be in [0.0, 1.0)", None),
    ((REP, [0, 0, 0], 1, [0.1, 1.0, 0.1, 0.1], [0.1] * 3), ValueError, "p_data[1] = 1 must be in [0.0, 1.0)", None),
    ((REP, [0, 0, 0], 1, [0.1, -0.5, 0.1, 0.1], [0.1] * 3), ValueError,
     "p_data[1] = -0.5 must be in [0.0, 1.0)", None),
    ((REP, [0, 0, 0], 1, [0.1] * 4, [0.1, 0.1, math.inf]), ValueError, "p_meas[2] = inf must be in [0.0, 1.0)", None),
    # The index counts within the check's own type.
    ((REP, [1, 0, 1], 1, [0.1] * 4, [0.1, 0.1, -math.inf]), ValueError, "p_meas[1] = -inf must be in [0.0, 1.0)",
     None),
    ((REP, [1, 0, 1], 1, [0.1] * 4, [0.1, 1e21, 0.1]), ValueError,
     "p_meas[0] = 1000000000000000000000 must be in [0.0, 1.0)", None),
    # Without a lattice no probability is looked at.
    ((REP, [2, 3, 255], 1, [NAN] * 4, [NAN] * 3), ValueError, "no non-empty check lattice could be built", None),
    # The fallback union-find build comes last.
    ((REP, [0, 0, 0], 1, [0.1] * 3, [0.1] * 3, 3), ValueError, "Qubit index 3 >= n_qubits 3", None),
    (([[0, 4294967295]], [0], 1, [0.1], [0.1], 1), ValueError, "Invalid qubit index (u32::MAX)", None),
]


@pytest.mark.parametrize("args,exc,message,note", CONSTRUCTOR_ERRORS)
def test_constructor_errors(args, exc, message, note):
    with pytest.raises(exc) as info:
        vd.SpaceTimeDecoder(*args)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_qubit_in_two_checks_of_each_type_is_refused():
    with pytest.raises(ValueError, match=r"Qubit 0 participates in 4 checks \(hyperedge\)"):
        vd.SpaceTimeDecoder([[0, 1], [0, 2], [0, 3], [0, 4]], [0, 0, 1, 1], 2, [0.1] * 5, [0.1] * 4)


def test_class_surface():
    assert vd.SpaceTimeDecoder.__text_signature__ == "(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)"
    doc = vd.SpaceTimeDecoder.__doc__
    assert "XOR" in doc and "OR accumulation" in doc and "not fault-tolerant" in doc
    assert vd.SpaceTimeDecoder.__module__ == "builtins"
    assert vd.SpaceTimeDecoder.update.__text_signature__ == "($self, round_syndrome)"
    assert vd.SpaceTimeDecoder.decode_history.__text_signature__ == "($self)"
    assert vd.SpaceTimeDecoder.reset.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        type("Sub", (vd.SpaceTimeDecoder,), {})


def test_worked_example_properties():
    d = vd.SpaceTimeDecoder([[0, 1], [1, 2]], [0, 0], 3, [0.01] * 3, [0.01] * 2)
    assert (d.n_checks, d.n_qubits, d.n_rounds, d.n_rounds_buffered) == (2, 3, 3, 0)
    assert d.fallback_count == 0 and d.last_decode_used_fallback is False
    out = d.decode_history()
    assert out.dtype == np.uint8 and out.tolist() == [0, 0, 0]
    assert d.last_decode_used_fallback is False and d.fallback_count == 0


def test_update_errors_leave_the_history_unchanged():
    d = st(rounds=2)
    d.update(u8([1, 0, 0]))
    strided = np.zeros(6, dtype=np.uint8)[::2]
    cases = [
        (strided, ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
        (u8([1, 0]), ValueError, "round_syndrome length 2 must match n_checks 3", None),
        (u8([]), ValueError, "round_syndrome length 0 must match n_checks 3", None),
        (np.zeros((1, 3), np.uint8), TypeError, None, "round_syndrome"),
        (np.zeros(3, np.int64), TypeError, None, "round_syndrome"),
        ([0, 0, 0], TypeError, None, "round_syndrome"),
    ]
    for arr, exc, message, note in cases:
        with pytest.raises(exc) as info:
            d.update(arr)
        if message:
            assert str(info.value) == message
        assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert d.n_rounds_buffered == 1
    # An empty array in any layout is an empty round.
    with pytest.raises(ValueError, match="round_syndrome length 0"):
        d.update(np.zeros((0, 4), np.uint8).T[0])


# (name, checks, types, n_rounds, p_data, p_meas, rounds, correction or None for the fallback)
SCENARIOS = [
    ("tie goes to space", REP, [0, 0, 0], 1, [0.1] * 4, [0.1] * 3, [[1, 0, 0]], [1, 0, 0, 0]),
    ("space nearer", REP, [0, 0, 0], 1, [0.1] * 4, [0.01] * 3, [[1, 0, 0]], [1, 0, 0, 0]),
    ("time nearer", REP, [0, 0, 0], 1, [0.1] * 4, [0.3] * 3, [[1, 0, 0]], [0, 0, 0, 0]),
    ("measurement blip", REP, [0, 0, 0], 3, [0.01, 0.02, 0.03, 0.04], [0.01] * 3,
     [[0, 0, 0], [0, 1, 0], [0, 0, 0]], [0, 0, 0, 0]),
    ("persistent error", REP, [0, 0, 0], 3, [0.05, 0.04, 0.03, 0.02], [0.001] * 3,
     [[0, 0, 0], [1, 1, 0], [1, 1, 0]], [0, 1, 0, 0]),
    ("pair to the boundary", REP6, [0] * 5, 1, [0.2] + [0.01] * 5, [1e-4] * 4 + [0.2],
     [[1, 0, 0, 0, 1]], [1, 0, 0, 0, 0, 0]),
    ("upper empty layers", REP, [0, 0, 0], 4, [0.001] * 4, [0.1] * 3,
     [[0, 0, 0], [0, 0, 0], [1, 0, 0]], [0, 0, 0, 0]),
    ("byte 2", REP, [0, 0, 0], 1, [0.1] * 4, [0.01] * 3, [[2, 0, 0]], None),
    ("byte 3", REP, [0, 0, 0], 2, [0.1] * 4, [0.01] * 3, [[0, 0, 0], [3, 0, 0]], None),
    ("untyped check fires", REP, [0, 0, 2], 1, [0.1] * 4, [0.01] * 3, [[0, 0, 1]], None),
    ("lattices cancel", [[0, 1], [0, 2]], [0, 1], 1, [0.3, 0.01, 0.01], [0.001] * 2, [[1, 1]], None),
]


@pytest.mark.parametrize("name,checks,types,n_rounds,p_data,p_meas,rounds,expect", SCENARIOS,
                         ids=[s[0] for s in SCENARIOS])
def test_scenarios(name, checks, types, n_rounds, p_data, p_meas, rounds, expect):
    d = vd.SpaceTimeDecoder(checks, types, n_rounds, p_data, p_meas)
    for r in rounds:
        d.update(u8(r))
    got = d.decode_history()
    fallback = expect is None
    if fallback:
        # The union-find decode of the newest round, as the legacy decoder's
        # explicit decode gives it.
        with pytest.warns(DeprecationWarning):
            uf = vd.StreamingDecoder(checks)
        expect = uf.decode(u8(rounds[-1])).tolist()
    assert got.tolist() == expect
    assert d.last_decode_used_fallback is fallback
    assert d.fallback_count == int(fallback)
    assert d.decode_history().tolist() == expect  # the history is not consumed
    assert d.fallback_count == 2 * int(fallback)


def test_window_slides_and_reset_keeps_counters():
    d = st(rounds=2, p_data=[0.05, 0.04, 0.03, 0.02], p_meas=[0.001] * 3)
    fresh = st(rounds=2, p_data=[0.05, 0.04, 0.03, 0.02], p_meas=[0.001] * 3)
    rounds = [[1, 0, 0], [1, 1, 1], [0, 1, 0], [0, 1, 1]]
    for r in rounds:
        d.update(u8(r))
    for r in rounds[-2:]:
        fresh.update(u8(r))
    assert d.n_rounds_buffered == 2
    assert d.decode_history().tolist() == fresh.decode_history().tolist()

    f = st(rounds=1)
    f.update(u8([2, 0, 0]))
    f.decode_history()
    f.reset()
    assert f.n_rounds_buffered == 0
    assert (f.fallback_count, f.last_decode_used_fallback) == (1, True)
    assert f.decode_history().tolist() == [0, 0, 0, 0]
    assert (f.fallback_count, f.last_decode_used_fallback) == (1, False)


@pytest.mark.parametrize("p_meas", [0.9, 0.001])
def test_probability_above_one_half_decodes_validly(p_meas):
    # Data edges above p = 0.5 cost nothing.  A fallback is exactly the
    # union-find decode of the newest round; with measurement errors priced
    # out, every detector leaves through its own layer, so the result is no
    # fallback and reproduces the newest round.
    n = 30
    checks = [[i, i + 1] for i in range(n)]
    d = vd.SpaceTimeDecoder(checks, [0] * n, 6, [0.9] * (n + 1), [p_meas] * n)
    rng = np.random.default_rng(3)
    for _ in range(6):
        newest = (rng.random(n) < 0.5).astype(np.uint8)
        d.update(newest)
    out = d.decode_history()
    assert out.shape == (n + 1,) and set(out.tolist()) <= {0, 1}
    if d.last_decode_used_fallback:
        assert out.tolist() == vd.UnionFindDecoder(checks, n + 1).decode(newest).tolist()
    parity = [int(out[a]) ^ int(out[b]) for a, b in checks]
    if p_meas < 0.5:
        assert not d.last_decode_used_fallback
        assert parity == newest.tolist()
