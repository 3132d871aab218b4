"""StreamingDecoder: mode selection and its warning, the constructor's error table, the
legacy OR window (bit-packed across 64-bit words), decode_rounds against the last update,
agreement of space-time mode with SpaceTimeDecoder, and the interpreter lock."""
import threading
import time
import warnings

import numpy as np
import pytest

import velmor_decoder_v3 as vd

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
REP = [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]]  # 5 checks, 6 qubits
WARNING = ("StreamingDecoder without check_types/p_data/p_meas uses deprecated OR accumulation; pass them "
           "together (or use SpaceTimeDecoder) for fault-tolerant temporal decoding")
MIXED = ("check_types, p_data and p_meas must be provided together (space-time mode) or all omitted "
         "(legacy OR mode)")
ST = dict(check_types=[0, 0, 1, 0, 0], p_data=[0.05] * 6, p_meas=[0.02] * 5)


def u8(values):
    return np.array(values, dtype=np.uint8)


def legacy(checks=REP, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return vd.StreamingDecoder(checks, **kw)


def space_time(history_size=3, checks=REP, **kw):
    return vd.StreamingDecoder(checks, history_size=history_size, **{**ST, **kw})


def test_legacy_mode_warns_exactly_once():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        d = vd.StreamingDecoder(REP)
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, WARNING)]
    assert d.is_space_time is False and (d.n_checks, d.n_qubits) == (5, 6)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s = space_time()
    assert caught == [] and s.is_space_time is True


def test_warning_filter_error_fails_construction():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as info:
            vd.StreamingDecoder(REP)
        assert str(info.value) == WARNING
        space_time()  # no warning in space-time mode


def test_warning_comes_before_the_history_size_check():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="^history_size must be > 0$"):
            vd.StreamingDecoder([], history_size=0)
    assert len(caught) == 1


# (kwargs, exception, message, note); every row builds in legacy mode only if it says so.
CONSTRUCTOR_ERRORS = [
    (dict(check_to_qubits="01"), TypeError, "Can't extract `str` to `Vec`", "check_to_qubits"),
    (dict(check_to_qubits=REP, n_qubits=-1, history_size=-1), OverflowError, None, "n_qubits"),
    (dict(check_to_qubits=REP, history_size=-1, check_types="x"), OverflowError, None, "history_size"),
    (dict(check_to_qubits=REP, history_size=2.0), TypeError, None, "history_size"),
    (dict(check_to_qubits=REP, check_types=[0, 300], p_data="x"), OverflowError, None, "check_types"),
    (dict(check_to_qubits=REP, check_types=[0], p_data="x"), TypeError, "Can't extract `str` to `Vec`", "p_data"),
    (dict(check_to_qubits=REP, p_meas=[None]), TypeError, None, "p_meas"),
    # Mode mixing is refused only after every conversion succeeded.
    (dict(check_to_qubits=REP, check_types=[0] * 5), ValueError, MIXED, None),
    (dict(check_to_qubits=REP, p_data=[0.1] * 6, p_meas=[0.1] * 5), ValueError, MIXED, None),
    (dict(check_to_qubits=REP, check_types=[0] * 5, p_meas=[0.1] * 5), ValueError, MIXED, None),
    # Space-time mode: history_size first, then the space-time build, then union-find.
    (dict(check_to_qubits=[], history_size=0, check_types=[], p_data=[], p_meas=[]), ValueError,
     "n_rounds must be > 0", None),
    (dict(check_to_qubits=[], check_types=[], p_data=[], p_meas=[]), ValueError,
     "check_to_qubits must be non-empty", None),
    (dict(check_to_qubits=REP, check_types=[0] * 5, p_data=[0.1] * 6, p_meas=[0.1] * 4), ValueError,
     "p_meas length 4 must match check_to_qubits length 5", None),
    (dict(check_to_qubits=REP, check_types=[0] * 5, p_data=[0.1] * 5 + [float("nan")], p_meas=[0.1] * 5),
     ValueError, "p_data[5] = NaN must be in [0.0, 1.0)", None),
    (dict(check_to_qubits=REP, check_types=[0] * 5, p_data=[0.1] * 6, p_meas=[0.1] * 4 + [1e21]),
     ValueError, "p_meas[4] = 1000000000000000000000 must be in [0.0, 1.0)", None),
    (dict(check_to_qubits=REP, n_qubits=4, check_types=[0] * 5, p_data=[0.1] * 4, p_meas=[0.1] * 5),
     ValueError, "Qubit index 5 >= n_qubits 4", None),
]


@pytest.mark.parametrize("kwargs,exc,message,note", CONSTRUCTOR_ERRORS)
def test_constructor_errors(kwargs, exc, message, note):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(exc) as info:
            vd.StreamingDecoder(**kwargs)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)
    assert caught == []  # every failure above comes before the warning (or has none)


@pytest.mark.parametrize("kwargs,message", [
    (dict(check_to_qubits=[]), "check_to_qubits must be non-empty"),
    (dict(check_to_qubits=[[0], []]), "All checks must be non-empty"),
    (dict(check_to_qubits=REP, n_qubits=3), "Qubit index 5 >= n_qubits 3"),
    (dict(check_to_qubits=[], history_size=0), "history_size must be > 0"),
])
def test_legacy_build_errors_follow_the_warning(kwargs, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError) as info:
            vd.StreamingDecoder(**kwargs)
    assert str(info.value) == message
    assert [w.category for w in caught] == [DeprecationWarning]


@pytest.mark.parametrize("method", ["update", "decode"])
def test_syndrome_errors(method):
    for d in (legacy(), space_time()):
        call = getattr(d, method)
        with pytest.raises(ValueError) as info:
            call(np.zeros(10, np.uint8)[::2])
        assert str(info.value) == f"Invalid syndrome: {NOT_CONTIGUOUS}"
        with pytest.raises(ValueError) as info:
            call(u8([0, 1]))
        assert str(info.value) == "Expected syndrome length 5, got 2"
        with pytest.raises(TypeError) as info:
            call(np.zeros((1, 5), np.uint8))
        name = "round_syndrome" if method == "update" else "syndrome"
        assert info.value.__notes__ == [f"while processing '{name}'"]
        assert d.detector_history() == []


def test_legacy_update_decodes_the_or_of_the_window():
    rng = np.random.default_rng(1)
    for h in (1, 2, 4):
        d = legacy(history_size=h)
        seen = []
        for _ in range(10):
            r = np.where(rng.random(5) < 0.2, rng.integers(1, 4, 5), 0).astype(np.uint8)
            seen.append(r)
            window = np.bitwise_or.reduce([x & 1 for x in seen[-h:]], axis=0).astype(np.uint8)
            assert d.update(r).tolist() == d.decode(window).tolist()
        assert d.detector_history() == vd.py_compute_detector_differences([bytes(x) for x in seen[-h:]])


def test_legacy_packing_across_word_boundaries():
    n = 130
    checks = [[i, i + 1] for i in range(n)]
    d = legacy(checks, history_size=3)
    rows = np.zeros((4, n), np.uint8)
    rows[0, [0, 63]] = 1     # falls out of the window
    rows[1, [64, 127]] = 1
    rows[2, [63, 128]] = 3   # bit 0 set
    rows[3, [129, 5]] = [1, 2]  # 2 counts as 0
    for r in rows:
        out = d.update(r)
    window = (rows[1] | rows[2] | rows[3]) & 1
    assert window.nonzero()[0].tolist() == [63, 64, 127, 128, 129]
    assert out.tolist() == d.decode(window).tolist()
    hist = d.detector_history()
    assert [np.frombuffer(b, np.uint8).nonzero()[0].tolist() for b in hist] == [[64, 127], [63, 64, 127, 128],
                                                                                [63, 128, 129]]


def test_decode_never_changes_the_next_update():
    for d, e in ((legacy(), legacy()), (space_time(), space_time())):
        d.update(u8([1, 0, 0, 0, 0]))
        e.update(u8([1, 0, 0, 0, 0]))
        d.decode(u8([0, 1, 1, 0, 0]))
        assert d.update(u8([0, 0, 1, 0, 0])).tolist() == e.update(u8([0, 0, 1, 0, 0])).tolist()


@pytest.mark.parametrize("mode", ["legacy", "space_time"])
@pytest.mark.parametrize("history_size", [1, 3, 5])
def test_decode_rounds_equals_last_update_after_flush(mode, history_size):
    rng = np.random.default_rng(history_size)
    make = (lambda: legacy(history_size=history_size)) if mode == "legacy" else (lambda: space_time(history_size))
    for n_rows in (0, 1, 2, 3, 5, 9):
        rows = (rng.random((n_rows, 5)) < 0.25).astype(np.uint8)
        a, b = make(), make()
        a.update(u8([1, 1, 0, 0, 1]))
        b.update(u8([0, 1, 1, 0, 1]))
        a.flush()
        last = a.decode(u8([0] * 5)) if mode == "legacy" else np.zeros(6, np.uint8)
        for r in rows:
            last = a.update(r)
        assert b.decode_rounds(rows).tolist() == last.tolist()
        assert b.detector_history() == a.detector_history()
        assert b.update(u8([1, 0, 0, 1, 0])).tolist() == a.update(u8([1, 0, 0, 1, 0])).tolist()


def test_decode_rounds_errors():
    d = legacy()
    cases = [
        (np.zeros((4, 7), np.uint8), ValueError, "rounds must have shape (n_rounds, 5), got [4, 7]"),
        (np.zeros((0, 2), np.uint8), ValueError, "rounds must have shape (n_rounds, 5), got [0, 2]"),
        # The shape is checked before the layout.
        (np.zeros((4, 7), np.uint8, order="F"), ValueError, "rounds must have shape (n_rounds, 5), got [4, 7]"),
        (np.zeros((3, 5), np.uint8, order="F"), ValueError,
         f"Invalid rounds array (must be C-contiguous): {NOT_CONTIGUOUS}"),
        (np.zeros(5, np.uint8), TypeError, None),
        (np.zeros((2, 5), np.int32), TypeError, None),
    ]
    for arr, exc, message in cases:
        with pytest.raises(exc) as info:
            d.decode_rounds(arr)
        if message:
            assert str(info.value) == message
        else:
            assert info.value.__notes__ == ["while processing 'rounds'"]
    assert d.decode_rounds(np.zeros((0, 5), np.uint8)).tolist() == d.decode(u8([0] * 5)).tolist()
    assert d.decode_rounds(np.zeros((1, 5), np.uint8, order="F")[:, :]).shape == (6,)


def test_space_time_mode_equals_space_time_decoder():
    rng = np.random.default_rng(5)
    d = space_time(4)
    ref = vd.SpaceTimeDecoder(REP, ST["check_types"], 4, ST["p_data"], ST["p_meas"])
    for _ in range(12):
        r = (rng.random(5) < 0.3).astype(np.uint8)
        ref.update(r)
        assert d.update(r).tolist() == ref.decode_history().tolist()
    assert d.detector_history() == []
    d.flush()
    assert d.decode_rounds(np.zeros((0, 5), np.uint8)).tolist() == [0] * 6


def test_decode_rounds_releases_the_lock():
    n = 300
    checks = [[i, i + 1] for i in range(n)]
    d = vd.StreamingDecoder(checks, history_size=30, check_types=[0] * n, p_data=[0.02] * (n + 1),
                            p_meas=[0.02] * n)
    rows = (np.random.default_rng(2).random((30, n)) < 0.03).astype(np.uint8)
    stop = threading.Event()

    def worker():
        while not stop.is_set():
            d.decode_rounds(rows)

    seen = set()
    t = threading.Thread(target=worker)
    t.start()
    try:
        # This thread runs while the other one is inside decode_rounds: it sees
        # the exclusive hold instead of waiting for the call to end.
        deadline = time.monotonic() + 30
        while len(seen) < 2 and time.monotonic() < deadline:
            for call in (lambda: d.n_checks, lambda: d.flush()):
                try:
                    call()
                except RuntimeError as e:
                    seen.add(str(e))
    finally:
        stop.set()
        t.join()
    assert seen == {"Already mutably borrowed", "Already borrowed"}


def test_huge_history_sizes_reserve_nothing():
    d = legacy(history_size=2**64 - 1)
    assert d.update(u8([1, 0, 0, 0, 0])).tolist() == d.decode(u8([1, 0, 0, 0, 0])).tolist()
    assert len(d.detector_history()) == 1
    s = space_time(2**40)  # the graph is generated on demand, never stored
    assert s.update(u8([0] * 5)).tolist() == [0] * 6
    # A node count past the address space cannot be had at all.
    with pytest.raises(MemoryError):
        space_time(2**63)
