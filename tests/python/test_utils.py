"""Check-list extraction and the code utilities."""
import numpy as np
import pytest

import velmor_decoder_v3 as vd


class Idx:
    """An object that is an integer only through __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("checks", [
    [[0, 1], [1, 2]],
    ((0, 1), (1, 2)),
    [range(0, 2), range(1, 3)],
    [bytes([0, 1]), bytes([1, 2])],
    [[Idx(0), True], [np.uint32(1), 2]],
])
def test_check_lists_accepted_forms(checks):
    assert vd.py_check_to_edges(checks) == [(0, 1), (1, 2)]


@pytest.mark.parametrize("checks,exc,message", [
    ("01", TypeError, None),
    ([[0, 1], "12"], TypeError, None),
    (bytes([0, 1]), TypeError, None),
    (5, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ([[0, -1]], OverflowError, "out of range integral type conversion attempted"),
    ([[0, 4294967296]], OverflowError, "out of range integral type conversion attempted"),
    ([[0, 1.0]], TypeError, None),
])
def test_check_lists_refused_with_note(checks, exc, message):
    with pytest.raises(exc) as info:
        vd.py_check_to_edges(checks)
    assert info.value.__notes__ == ["while processing 'check_to_qubits'"]
    if message:
        assert str(info.value) == message
    if checks == "01":
        assert "str" in str(info.value)


def test_iteration_error_propagates_unchanged():
    class Bad:
        def __len__(self):
            return 10**12  # only a hint

        def __getitem__(self, i):
            if i == 1:
                raise KeyError("boom")
            return [0, 1]

    with pytest.raises(KeyError) as info:
        vd.py_check_to_edges(Bad())
    assert info.value.__notes__ == ["while processing 'check_to_qubits'"]


def test_check_to_edges():
    assert vd.py_check_to_edges([[0, 1, 2], [5], [3, 3]]) == [(0, 1), (1, 2), (3, 3)]
    assert vd.py_check_to_edges([]) == []


@pytest.mark.parametrize("n_qubits,expected", [
    (None, [[1, 1, 0], [0, 1, 1]]),
    (2, [[1, 1], [0, 1]]),
    (5, [[1, 1, 0, 0, 0], [0, 1, 1, 0, 0]]),
])
def test_parity_check_matrix(n_qubits, expected):
    h = vd.py_generate_parity_check_matrix([[0, 1], [1, 2]], n_qubits)
    assert h.dtype == np.uint8 and h.flags.c_contiguous
    assert h.tolist() == expected


def test_parity_check_matrix_edges():
    assert vd.py_generate_parity_check_matrix([]).shape == (0, 1)
    assert vd.py_generate_parity_check_matrix([[2, 2]]).tolist() == [[0, 0, 1]]
    with pytest.raises(MemoryError):
        vd.py_generate_parity_check_matrix([[0]] * 4, 2**62)
    with pytest.raises(OverflowError) as info:
        vd.py_generate_parity_check_matrix([[0]], -1)
    assert info.value.__notes__ == ["while processing 'n_qubits'"]


@pytest.mark.parametrize("checks,n_qubits,expected", [
    ([[0, 1], [1, 2], [2, 3]], None, 4),
    ([[0, 1]], None, 2),
    ([[0, 1], [2, 3]], None, 2),
    ([], None, 0),
    ([[0, 1], [1, 2]], 0, 0),
    ([[0, 1, 2, 3], [4, 5, 6, 7]], 100, 1),
])
def test_estimate_distance(checks, n_qubits, expected):
    assert vd.py_estimate_distance(checks, n_qubits) == expected


def test_estimate_distance_huge_n_qubits_allocates_nothing():
    assert vd.py_estimate_distance([[0, 1], [1, 2]], 2**63) >= 1


@pytest.mark.parametrize("history,expected", [
    ([bytes([1, 0]), bytes([1, 1]), bytes([0])], [[1, 0], [0, 1], [1, 0]]),
    ([[3, 2], [1, 0, 1]], [[1, 0], [0, 0]]),
    ([bytearray([1]), (0,)], [[1], [1]]),
    ([], []),
])
def test_detector_differences(history, expected):
    rows = vd.py_compute_detector_differences(history)
    assert all(type(r) is bytes for r in rows)
    assert [list(r) for r in rows] == expected


@pytest.mark.parametrize("history,exc", [
    ("ab", TypeError),
    (["ab"], TypeError),
    ([[256]], OverflowError),
    (3, TypeError),
])
def test_detector_differences_refused(history, exc):
    with pytest.raises(exc) as info:
        vd.py_compute_detector_differences(history)
    assert info.value.__notes__ == ["while processing 'history'"]
