"""SlidingWindowDecoder: mode selection and its warning, the constructor's error table,
decay scores at their thresholds, the sliding window, and agreement of space-time mode with
SpaceTimeDecoder."""
import warnings

import numpy as np
import pytest

import velmor_decoder_v3 as vd

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
REP = [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]]  # 5 checks, 6 qubits
WARNING = ("SlidingWindowDecoder without check_types/p_data/p_meas uses deprecated decay accumulation; pass "
           "them together (or use SpaceTimeDecoder) for fault-tolerant temporal decoding")
MIXED = ("check_types, p_data and p_meas must be provided together (space-time mode) or all omitted "
         "(legacy decay mode)")
HYPEREDGE_START = "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2."
ST = dict(check_types=[1, 0, 0, 1, 0], p_data=[0.04] * 6, p_meas=[0.03] * 5)


def u8(values):
    return np.array(values, dtype=np.uint8)


def decay(checks=REP, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return vd.SlidingWindowDecoder(checks, **kw)


def test_defaults_and_single_warning():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d = vd.SlidingWindowDecoder(REP)
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, WARNING)]
    assert (d.window_size, d.decay_factor, d.is_space_time, d.current_round) == (10, 0.8, False, 0)
    assert (d.n_checks, d.n_qubits) == (5, 6)
    assert vd.SlidingWindowDecoder.__text_signature__ == (
        "(check_to_qubits, n_qubits=None, window_size=10, decay_factor=0.8, check_types=None, p_data=None, "
        "p_meas=None)")
    assert vd.SlidingWindowDecoder.decode.__text_signature__ == "($self, syndrome=None)"
    assert "is **not** a space-time temporal decoder" in vd.SlidingWindowDecoder.decode.__doc__


def test_warning_filter_error_fails_construction():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as info:
            vd.SlidingWindowDecoder(REP)
        assert str(info.value) == WARNING
        s = vd.SlidingWindowDecoder(REP, decay_factor=1.5, **ST)
    assert (s.is_space_time, s.decay_factor) == (True, 1.0)


# (args, kwargs, exception, message, note, warned)
CONSTRUCTOR_ERRORS = [
    (("01",), {}, TypeError, "Can't extract `str` to `Vec`", "check_to_qubits", False),
    ((REP, -1, -1), {}, OverflowError, None, "n_qubits", False),
    ((REP, None, None), {}, TypeError, None, "window_size", False),
    ((REP, None, -1, "x"), {}, OverflowError, None, "window_size", False),
    ((REP, None, 10, "x"), {}, TypeError, None, "decay_factor", False),
    ((REP, None, 10, None), {}, TypeError, None, "decay_factor", False),
    ((REP,), dict(check_types=[0, -1]), OverflowError, None, "check_types", False),
    ((REP,), dict(check_types=[0] * 5, p_data="x"), TypeError, "Can't extract `str` to `Vec`", "p_data", False),
    ((REP,), dict(p_meas=[None]), TypeError, None, "p_meas", False),
    # Mode mixing, after every conversion.
    ((REP, None, 0, float("nan")), dict(check_types=[0] * 5), ValueError, MIXED, None, False),
    ((REP,), dict(p_data=[0.1] * 6, p_meas=[0.1] * 5), ValueError, MIXED, None, False),
    # Decay mode: warning, union-find build, window size, decay factor.
    (([],), dict(window_size=0, decay_factor=5), ValueError, "check_to_qubits must be non-empty", None, True),
    (([[0], []],), dict(window_size=0), ValueError, "All checks must be non-empty", None, True),
    (([[0, 1], [0, 2], [0, 3]],), dict(window_size=0), ValueError, HYPEREDGE_START, None, True),
    ((REP,), dict(window_size=0, decay_factor=float("nan")), ValueError, "window_size must be > 0", None, True),
    ((REP,), dict(decay_factor=1.5), ValueError, "decay_factors[0] must be in [0.0, 1.0]", None, True),
    ((REP,), dict(decay_factor=float("nan")), ValueError, "decay_factors[0] must be in [0.0, 1.0]", None, True),
    ((REP,), dict(decay_factor=-1e-300), ValueError, "decay_factors[0] must be in [0.0, 1.0]", None, True),
    # Space-time mode: window size, space-time build, union-find build; no warning.
    (([],), dict(window_size=0, check_types=[], p_data=[], p_meas=[]), ValueError, "window_size must be > 0",
     None, False),
    ((REP,), dict(check_types=[0] * 4, p_data=[0.1] * 6, p_meas=[0.1] * 5), ValueError,
     "check_types length 4 must match check_to_qubits length 5", None, False),
    ((REP,), dict(check_types=[0] * 5, p_data=[0.1] * 6, p_meas=[0.1, 0.1, 1e21, 0.1, 0.1]), ValueError,
     "p_meas[2] = 1000000000000000000000 must be in [0.0, 1.0)", None, False),
]


@pytest.mark.parametrize("args,kwargs,exc,message,note,warned", CONSTRUCTOR_ERRORS)
def test_constructor_errors(args, kwargs, exc, message, note, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(exc) as info:
            vd.SlidingWindowDecoder(*args, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message) if message == HYPEREDGE_START else str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert [w.category for w in caught] == ([DeprecationWarning] if warned else [])


def run(d, rounds):
    out = None
    for r in rounds:
        out = d.update(u8(r))
    return out.tolist()


# Check 2 fired only at the listed ages (0 = newest round).
@pytest.mark.parametrize("factor,window,ages,is_defect", [
    (0.8, 10, [3], True),       # 0.512
    (0.8, 10, [4], False),      # 0.4096
    (0.8, 10, [4, 5], True),    # 0.4096 + 0.32768
    (0.8, 3, [4, 5], False),    # outside the window
    (1.0, 10, [9], True),       # an OR of the window
    (1.0, 10, [10], False),
    (0.0, 10, [0], True),       # only the newest round counts
    (0.0, 10, [1, 2], False),
])
def test_decay_scores(factor, window, ages, is_defect):
    d = decay(window_size=window, decay_factor=factor)
    oldest = max(ages)
    rounds = [[0, 0, 1 if oldest - t in ages else 0, 0, 0] for t in range(oldest + 1)]
    want = d.decode(u8([0, 0, 1, 0, 0] if is_defect else [0] * 5)).tolist()
    assert run(d, rounds) == want
    assert d.decode().tolist() == want


def test_window_slides_counts_and_flushes():
    rng = np.random.default_rng(9)
    rounds = rng.integers(0, 4, (7, 5)).astype(np.uint8)  # 2 and 3 count by bit 0
    d = decay(window_size=4, decay_factor=0.9)
    fresh = decay(window_size=4, decay_factor=0.9)
    run(d, rounds)
    run(fresh, rounds[-4:])
    assert d.current_round == 7 and fresh.current_round == 4
    assert d.decode().tolist() == fresh.decode().tolist()
    assert d.detector_history() == vd.py_compute_detector_differences([bytes(r) for r in rounds[-4:]])
    before = d.decode().tolist()
    d.decode(u8([1, 0, 0, 0, 0]))
    assert d.decode().tolist() == before and d.current_round == 7
    d.flush()
    assert d.current_round == 0 and d.detector_history() == []
    assert d.decode().tolist() == d.decode(u8([0] * 5)).tolist()
    one = decay()
    one.update(u8([3, 2, 1, 0, 1]))
    assert one.detector_history() == [bytes([1, 0, 1, 0, 1])]


def test_update_and_decode_errors_change_nothing():
    d = decay()
    d.update(u8([1, 0, 0, 0, 0]))
    for call, name in ((d.update, "round_syndrome"), (d.decode, "syndrome")):
        with pytest.raises(ValueError) as info:
            call(np.zeros(10, np.uint8)[::2])
        assert str(info.value) == f"Invalid syndrome: {NOT_CONTIGUOUS}"
        with pytest.raises(ValueError) as info:
            call(u8([0] * 6))
        assert str(info.value) == "Expected syndrome length 5, got 6"
        with pytest.raises(TypeError) as info:
            call([0] * 5)
        assert info.value.__notes__ == [f"while processing '{name}'"]
    assert d.current_round == 1


def test_space_time_mode_equals_space_time_decoder():
    rng = np.random.default_rng(4)
    d = vd.SlidingWindowDecoder(REP, window_size=3, **ST)
    ref = vd.SpaceTimeDecoder(REP, ST["check_types"], 3, ST["p_data"], ST["p_meas"])
    assert d.decode().tolist() == [0] * 6
    for _ in range(9):
        r = (rng.random(5) < 0.3).astype(np.uint8)
        ref.update(r)
        want = ref.decode_history().tolist()
        assert d.update(r).tolist() == want
        assert d.decode().tolist() == want
    assert d.current_round == 9 and d.window_size == 3
    assert d.detector_history() == []
    d.flush()
    assert d.current_round == 0 and d.decode().tolist() == [0] * 6


def test_huge_window_sizes_reserve_nothing():
    d = decay(window_size=2**64 - 1, decay_factor=1.0)
    d.update(u8([1, 0, 0, 0, 0]))
    assert d.decode().tolist() == d.decode(u8([1, 0, 0, 0, 0])).tolist()
    with pytest.raises(MemoryError):
        vd.SlidingWindowDecoder(REP, window_size=2**63, **ST)
