"""BatchDecoder: the error table with its check order, agreement of every batch path with
single decodes (around the sequential/parallel boundary, weighted and unweighted), and the
rules of the caller-owned output array."""
import numpy as np
import pytest

import velmor_decoder_v3 as vd
from error_table import check_raises

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
REP = [[0, 1], [1, 2], [2, 3]]  # 3 checks, 4 qubits
HYPEREDGE = (
    "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
    "Qubit 1 participates in 3 checks (hyperedge).\n"
    "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
    "HyperedgePolicy::BestEffortVerified.\n(Codes from generate_surface_code_checks() contain weight-4 checks)")


def u8(rows):
    return np.array(rows, dtype=np.uint8)


def fortran(shape):
    return np.zeros(shape, dtype=np.uint8, order="F")


def toric_vertex_checks(L):
    """Weight-4 vertex checks of the L x L toric code: every qubit in exactly two checks."""
    h = lambda x, y: (y % L) * L + (x % L)
    v = lambda x, y: L * L + (y % L) * L + (x % L)
    return [[h(x, y), h(x - 1, y), v(x, y), v(x, y - 1)] for y in range(L) for x in range(L)]


def syndromes_of(checks, errors):
    H = np.zeros((len(checks), errors.shape[1]), dtype=np.uint8)
    for c, qs in enumerate(checks):
        for q in qs:
            H[c, q] ^= 1
    return (errors.astype(np.int64) @ H.T.astype(np.int64) % 2).astype(np.uint8)


def call_into(syn, cor):
    vd.BatchDecoder(REP).parallel_batch_decode_into(syn, cor)


# (call, exception, message, note)
ERRORS = [
    (lambda: vd.BatchDecoder([]), ValueError, "check_to_qubits must be non-empty", None),
    (lambda: vd.BatchDecoder([[0, 1], []]), ValueError, "All checks must be non-empty", None),
    (lambda: vd.BatchDecoder([[0, 4294967295]]), ValueError, "Invalid qubit index (u32::MAX)", None),
    (lambda: vd.BatchDecoder([[0, 7], [7, 2]], 5), ValueError, "Qubit index 7 >= n_qubits 5", None),
    (lambda: vd.BatchDecoder([[0, 1], [1, 2], [1, 3]]), ValueError, HYPEREDGE, None),
    (lambda: vd.BatchDecoder(REP, edge_weights=[1, 2]), ValueError, "qubit_weights length 2 != n_qubits 4", None),
    (lambda: vd.BatchDecoder(REP, edge_weights=[1, float("inf"), 1, 1]), ValueError,
     "qubit_weights[1] is inf — weights must be finite", None),
    (lambda: vd.BatchDecoder(REP, edge_weights=[0, -1, 0, 0]), ValueError,
     "no edge carries a positive weight — cannot build a weighted growth metric", None),
    (lambda: vd.BatchDecoder("01"), TypeError, None, "check_to_qubits"),
    (lambda: vd.BatchDecoder(REP, -1), OverflowError, None, "n_qubits"),
    (lambda: vd.BatchDecoder(REP, 2**64), OverflowError, None, "n_qubits"),
    (lambda: vd.BatchDecoder(REP, 4.0), TypeError, None, "n_qubits"),
    (lambda: vd.BatchDecoder(REP, None, "1234"), TypeError, "Can't extract `str` to `Vec`", "edge_weights"),
    (lambda: vd.BatchDecoder(REP, None, [1, "x", 1, 1]), TypeError, None, "edge_weights"),
    # Conversions run in signature order: a bad n_qubits wins over bad weights.
    (lambda: vd.BatchDecoder(REP, n_qubits=-1, edge_weights="x"), OverflowError, None, "n_qubits"),
    (lambda: vd.BatchDecoder(REP, hyperedge_policy="reject"), TypeError, None, None),
    # parallel_batch_decode and batch_decode: contiguity, then shape.
    (lambda: vd.BatchDecoder(REP).parallel_batch_decode(fortran((3, 3))), ValueError,
     f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
    (lambda: vd.BatchDecoder(REP).batch_decode(fortran((3, 3))), ValueError,
     f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
    (lambda: vd.BatchDecoder(REP).parallel_batch_decode(fortran((3, 5))), ValueError,
     f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
    (lambda: vd.BatchDecoder(REP).parallel_batch_decode(np.zeros((5, 4), np.uint8)), ValueError,
     "Expected shape (batch, 3), got [5, 4]", None),
    (lambda: vd.BatchDecoder(REP).batch_decode(np.zeros((0, 2), np.uint8)), ValueError,
     "Expected shape (batch, 3), got [0, 2]", None),
    (lambda: vd.BatchDecoder(REP).batch_decode(np.zeros(3, np.uint8)), TypeError, None, "syndromes"),
    (lambda: vd.BatchDecoder(REP).batch_decode(np.zeros((2, 3), np.int64)), TypeError, None, "syndromes"),
    (lambda: vd.BatchDecoder(REP).batch_decode([[0, 0, 0]]), TypeError, None, "syndromes"),
    # parallel_batch_decode_into: syndromes shape, corrections shape, then the two layouts.
    (lambda: call_into(np.zeros((2, 4), np.uint8), np.zeros((9, 9), np.uint8)), ValueError,
     "Expected syndromes shape (batch, 3), got [2, 4]", None),
    (lambda: call_into(fortran((2, 4)), fortran((9, 9))), ValueError,
     "Expected syndromes shape (batch, 3), got [2, 4]", None),
    (lambda: call_into(np.zeros((2, 3), np.uint8), np.zeros((2, 5), np.uint8)), ValueError,
     "Expected corrections shape (2, 4), got [2, 5]", None),
    (lambda: call_into(np.zeros((2, 3), np.uint8), np.zeros((3, 4), np.uint8)), ValueError,
     "Expected corrections shape (2, 4), got [3, 4]", None),
    (lambda: call_into(fortran((2, 3)), fortran((3, 4))), ValueError,
     "Expected corrections shape (2, 4), got [3, 4]", None),
    (lambda: call_into(fortran((2, 3)), fortran((2, 4))), ValueError, f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
    (lambda: call_into(np.zeros((2, 3), np.uint8), fortran((2, 4))), ValueError,
     f"Invalid corrections array (must be C-contiguous): {NOT_CONTIGUOUS}", None),
    (lambda: call_into(np.zeros((2, 3), np.uint8), np.zeros(8, np.uint8)), TypeError, None, "corrections"),
    (lambda: call_into(np.zeros(6, np.uint8), np.zeros((2, 4), np.uint8)), TypeError, None, "syndromes"),
]


@pytest.mark.parametrize("call,exc,message,note", ERRORS)
def test_errors(call, exc, message, note):
    check_raises(call, exc, message, note)


def test_refused_into_leaves_corrections_untouched():
    d = vd.BatchDecoder(REP)
    cor = np.full((2, 4), 7, np.uint8, order="F")
    with pytest.raises(ValueError):
        d.parallel_batch_decode_into(np.ones((2, 3), np.uint8), cor)
    assert (cor == 7).all()


def test_output_holds():
    ring = [[0, 1], [1, 2], [2, 0]]  # n_checks == n_qubits, so one array can play both parts
    d = vd.BatchDecoder(ring)
    shared = np.zeros((2, 3), np.uint8)
    shared[0, 0] = shared[0, 1] = 1
    with pytest.raises(vd.InternalFailure):
        d.parallel_batch_decode_into(shared, shared)
    ro = np.zeros((2, 3), np.uint8)
    ro.flags.writeable = False
    with pytest.raises(vd.InternalFailure):
        d.parallel_batch_decode_into(shared, ro)
    assert shared.tolist() == [[1, 1, 0], [0, 0, 0]]


def test_disjoint_rows_of_one_array():
    ring = [[0, 1], [1, 2], [2, 0]]
    d = vd.BatchDecoder(ring)
    buf = np.zeros((4, 3), np.uint8)
    buf[0] = [1, 1, 0]
    buf[1] = [0, 1, 1]
    d.parallel_batch_decode_into(buf[:2], buf[2:])
    assert buf[2:].tolist() == d.batch_decode(buf[:2]).tolist() == [[0, 1, 0], [0, 0, 1]]


def test_properties_and_docstrings():
    d = vd.BatchDecoder(REP)
    assert (d.n_checks, d.n_qubits, d.is_weighted) == (3, 4, False)
    w = vd.BatchDecoder(REP, 6, [1.0] * 6)
    assert (w.n_checks, w.n_qubits, w.is_weighted) == (3, 6, True)
    assert vd.BatchDecoder.__text_signature__ == "(check_to_qubits, n_qubits=None, edge_weights=None)"
    assert vd.BatchDecoder.__doc__ == ""
    assert vd.BatchDecoder.is_weighted.__doc__ == "True iff cluster growth uses per-mechanism weights (UF-01)."
    assert vd.BatchDecoder.parallel_batch_decode.__text_signature__ == "($self, syndromes)"
    assert vd.BatchDecoder.parallel_batch_decode.__doc__ is None
    assert vd.BatchDecoder.batch_decode.__doc__.startswith("batch_decode(syndromes: np.ndarray) -> np.ndarray")
    assert "alias for parallel_batch_decode" in vd.BatchDecoder.batch_decode.__doc__.lower()
    assert vd.BatchDecoder.parallel_batch_decode_into.__text_signature__ == "($self, syndromes, corrections)"
    assert "zero-copy" in vd.BatchDecoder.parallel_batch_decode_into.__doc__.lower()


def test_weighted_peeling_forest_keeps_edges_by_length_then_id():
    # Equal weights: qubits 1 and 2 grow full in round one and pull qubit 0's edge into the
    # cluster; the forest keeps the cheapest edges by (length, id), so qubits 0 and 1 span it
    # and the defect peels out through both: [1, 1, 0], by that rule, not the lighter [0, 0, 1].
    syn = u8([[0, 1]])
    assert vd.BatchDecoder([[0, 1], [1, 2]]).batch_decode(syn).tolist() == [[0, 0, 1]]
    assert vd.BatchDecoder([[0, 1], [1, 2]], None, [1.0, 1.0, 1.0]).batch_decode(syn).tolist() == [[1, 1, 0]]


@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("rows", [0, 1, 31, 32, 64, 65, 300])
def test_all_paths_equal_single_decodes(rng, weighted, rows):
    checks = toric_vertex_checks(5)
    n_qubits = 50
    weights = list(rng.uniform(0.2, 3.0, n_qubits)) if weighted else None
    errors = (rng.random((rows, n_qubits)) < 0.07).astype(np.uint8)
    syn = syndromes_of(checks, errors)
    d = vd.BatchDecoder(checks, n_qubits, weights)
    ref = vd.UnionFindDecoder(checks, n_qubits, edge_weights=weights)
    single = np.array([ref.decode(s) for s in syn], dtype=np.uint8).reshape(rows, n_qubits)

    a = d.parallel_batch_decode(syn)
    b = d.batch_decode(syn)
    into = np.full((rows, n_qubits), 0xAB, np.uint8)  # earlier content must not matter
    assert d.parallel_batch_decode_into(syn, into) is None
    for out in (a, b, into):
        assert out.dtype == np.uint8 and out.shape == (rows, n_qubits) and out.flags.c_contiguous
        np.testing.assert_array_equal(out, single)
    np.testing.assert_array_equal(a, ref.batch_decode(syn))
    # Every correction explains its syndrome (no boundary: every cluster closes).
    np.testing.assert_array_equal(syndromes_of(checks, a), syn)


def test_empty_batches():
    d = vd.BatchDecoder(REP)
    assert d.parallel_batch_decode(np.zeros((0, 3), np.uint8)).shape == (0, 4)
    assert d.batch_decode(fortran((0, 3))).shape == (0, 4)
    assert d.parallel_batch_decode_into(np.zeros((0, 3), np.uint8), np.zeros((0, 4), np.uint8)) is None


def test_rows_31_and_32_agree():
    # 31 rows run on the calling thread, 32 on the pool.
    d = vd.BatchDecoder(REP)
    row = u8([1, 0, 1])
    a = d.batch_decode(np.tile(row, (31, 1)))
    b = d.batch_decode(np.tile(row, (32, 1)))
    assert (a == a[0]).all() and (b == a[0]).all()
    assert a[0].tolist() == vd.UnionFindDecoder(REP).decode(row).tolist()
