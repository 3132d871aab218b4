"""Code generators and aligned syndrome buffers."""
import numpy as np
import pytest

import velmor_decoder_v3 as vd


@pytest.mark.parametrize("call,expected", [
    (lambda: vd.py_generate_repetition_code_checks(4), ([[0, 1], [1, 2], [2, 3]], 4)),
    (lambda: vd.py_generate_ring_code_checks(2), ([[0, 1], [1, 2], [2, 3], [3, 0]], 4)),
    (lambda: vd.py_generate_toy_code_checks(0), ([], 0)),
    (lambda: vd.py_generate_triangular_color_code_4_8_8_checks(3), ([[0, 1, 2, 4]], 6)),
    (lambda: vd.py_generate_triangular_color_code_4_8_8_checks(5),
     ([[0, 1, 2, 4], [1, 3, 4, 7], [2, 4, 5, 8], [3, 6, 7, 11], [4, 7, 8, 12], [5, 8, 9, 13]], 15)),
    (lambda: vd.py_generate_biconnected_qldpc_checks(7, 3),
     ([[0, 3, 6], [0, 1, 4], [1, 2, 5], [2, 3, 6], [0, 3, 4], [1, 4, 5], [2, 5, 6]], 7)),
    (lambda: vd.py_generate_biconnected_qldpc_checks(6, 3), ([[0, 3], [1, 4], [2, 5], [0, 3], [1, 4], [2, 5]], 6)),
    (lambda: vd.py_generate_surface_code_checks(2),
     ([[0, 1, 2, 3], [1, 0, 3, 2], [2, 3, 0, 1], [3, 2, 1, 0]] * 2, 4)),
])
def test_generated_codes(call, expected):
    checks, n = call()
    assert isinstance(checks, list) and all(isinstance(c, list) for c in checks)
    assert (checks, n) == expected


def test_surface_and_space_time():
    checks, n = vd.py_generate_surface_code_checks(3)
    assert n == 9 and len(checks) == 18 and all(len(c) == 4 and max(c) < 9 for c in checks)
    st, n2 = vd.py_generate_space_time_surface_code_checks(2, 2)
    first, _ = vd.py_generate_surface_code_checks(2)
    assert n2 == 8 and st[:8] == first and st[8:] == [[q + 4 for q in c] for c in first]


@pytest.mark.parametrize("call,exc,message,note", [
    (lambda: vd.py_generate_surface_code_checks(1), ValueError, "distance must be >= 2", None),
    (lambda: vd.py_generate_space_time_surface_code_checks(2, 0), ValueError,
     "distance must be >= 2 and rounds must be > 0", None),
    (lambda: vd.py_generate_triangular_color_code_4_8_8_checks(4), ValueError,
     "distance must be odd and >= 3 for triangular color code", None),
    (lambda: vd.py_generate_biconnected_qldpc_checks(3, 2), ValueError,
     "n_qubits must be >= 4 and degree must be >= 2", None),
    (lambda: vd.py_generate_biconnected_qldpc_checks(5, 1), ValueError,
     "n_qubits must be >= 4 and degree must be >= 2", None),
    (lambda: vd.py_generate_repetition_code_checks(-1), OverflowError, None, "distance"),
    (lambda: vd.py_generate_ring_code_checks("3"), TypeError, None, "distance"),
    (lambda: vd.py_generate_biconnected_qldpc_checks(7, 2**32), OverflowError, None, "degree"),
    (lambda: vd.py_generate_ring_code_checks(65536), ValueError, None, None),
])
def test_generator_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message:
        assert str(info.value) == message
    if note:
        assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("shots,n_checks,shape", [(3, 100, (3, 128)), (2, 64, (2, 64)), (2, 0, (2, 0)),
                                                  (0, 5, (0, 64))])
def test_aligned_buffer_shapes(shots, n_checks, shape):
    buf = vd.aligned_syndrome_buffer(shots, n_checks)
    assert buf.shape == shape and buf.dtype == np.uint8
    assert buf.flags.c_contiguous and buf.flags.writeable
    assert buf.strides == (shape[1], 1)
    assert not buf.any()


def test_aligned_buffer_too_large():
    with pytest.raises(vd.InternalFailure, match="shape is too large"):
        vd.aligned_syndrome_buffer(2**40, 2**40)
    with pytest.raises(vd.InternalFailure):
        vd.aligned_syndrome_buffer(1, 2**64 - 1)


def test_buffer_geometry():
    raw = np.zeros(256, dtype=np.uint8)
    off = (-raw.ctypes.data) % 64
    aligned = raw[off:off + 128]
    g = vd.syndrome_buffer_geometry(aligned)
    assert list(g) == ["contiguous", "len", "alignment", "simd_aligned", "prologue_bytes", "simd_align"]
    assert g == dict(contiguous=True, len=128, alignment=64, simd_aligned=True, prologue_bytes=0, simd_align=64)
    g = vd.syndrome_buffer_geometry(aligned[1:])
    assert (g["alignment"], g["simd_aligned"], g["prologue_bytes"]) == (1, False, 63)
    g = vd.syndrome_buffer_geometry(aligned[::2])
    assert g == dict(contiguous=False, len=64, alignment=0, simd_aligned=False, prologue_bytes=0, simd_align=64)


@pytest.mark.parametrize("arg", [np.zeros((2, 64), np.uint8), np.zeros(4, np.int64), [0, 1]])
def test_buffer_geometry_refuses_non_u8_1d(arg):
    with pytest.raises(TypeError) as info:
        vd.syndrome_buffer_geometry(arg)
    assert info.value.__notes__ == ["while processing 'arr'"]
