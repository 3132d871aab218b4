"""Codes and syndrome sampling shared by the composite-decoder suites."""
import numpy as np

import velmor_decoder_v3 as vd


def planar(d):
    """Planar surface code, one check type: d rows of d - 1 checks, distance d; every qubit
    lies in one or two checks, so union-find takes it."""
    h = lambda r, j: r * d + j  # noqa: E731
    v = lambda r, c: d * d + r * (d - 1) + c  # noqa: E731
    checks = []
    for r in range(d):
        for c in range(d - 1):
            check = [h(r, c), h(r, c + 1)]
            if r > 0:
                check.append(v(r - 1, c))
            if r + 1 < d:
                check.append(v(r, c))
            checks.append(sorted(check))
    return checks, d * d + (d - 1) ** 2


def parity(checks, n):
    return vd.py_generate_parity_check_matrix(checks, n).astype(np.int64)


def syndromes_of(h, errors):
    return ((np.asarray(errors, np.int64) @ h.T) % 2).astype(np.uint8)


def sample(checks, n, p, shots, seed):
    """(errors, syndromes) of independent flips with probability p."""
    errors = (np.random.default_rng(seed).random((shots, n)) < p).astype(np.uint8)
    return errors, syndromes_of(parity(checks, n), errors)


def fortran(shape):
    return np.zeros(shape, dtype=np.uint8, order="F")


def strided(n):
    return np.zeros(2 * n, dtype=np.uint8)[::2]


def at_offset(shape, remainder):
    """A C-ordered uint8 array (empty ones included) whose data address is `remainder` past a
    64-byte boundary; slicing would not place an empty array, so the buffer is given."""
    raw = np.zeros(int(np.prod(shape)) + 128, np.uint8)
    offset = (remainder - raw.ctypes.data) % 64
    return np.ndarray(shape, np.uint8, buffer=raw, offset=offset)


def misaligned(shape):
    return at_offset(shape, 8)


def aligned(shape):
    return at_offset(shape, 0)
