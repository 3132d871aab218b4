"""LookupTableDecoder: messages and array rules, the table sizes that build_table reaches,
answers equal to the union-find decoder's with or without a table, and the access flag."""
import itertools

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from reentry import Reenter

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
REP5 = [[i, i + 1] for i in range(5)]  # 5 checks, 6 qubits
HYPEREDGE = (
    "UnionFindDecoder / FastUnionFindDecoder only support stabilizer codes with checks of weight ≤ 2.\n"
    "Qubit 1 participates in 3 checks (hyperedge).\n"
    "Use BlossomDecoder, SparseBlossomDecoder, or BPOSDDecoder instead, or opt into "
    "HyperedgePolicy::BestEffortVerified.\n(Codes from generate_surface_code_checks() contain weight-4 checks)"
)


def u8(*v):
    return np.array(v, dtype=np.uint8)


def chain(n_qubits):
    return [[i, i + 1] for i in range(n_qubits - 1)]


def dec(checks=REP5, n_qubits=None):
    return vd.LookupTableDecoder(checks, n_qubits)


# (call, exception type, message, note or None)
ERRORS = [
    (lambda: dec([]), ValueError, "check_to_qubits must be non-empty", None),
    (lambda: dec([[0, 1], []]), ValueError, "All checks must be non-empty", None),
    (lambda: dec([[0, 4294967295]]), ValueError, "Invalid qubit index (u32::MAX)", None),
    (lambda: dec([[0, 7], [7, 2]], 5), ValueError, "Qubit index 7 >= n_qubits 5", None),
    (lambda: dec([[0, 1], [1, 2], [1, 3]]), ValueError, HYPEREDGE, None),
    (lambda: vd.LookupTableDecoder(REP5), TypeError,
     "LookupTableDecoder.__new__() missing 1 required positional argument: 'n_qubits'", None),
    (lambda: dec(REP5, -1), OverflowError, "can't convert negative int to unsigned", "n_qubits"),
    (lambda: dec("01"), TypeError, "Can't extract `str` to `Vec`", "check_to_qubits"),
    (lambda: dec().decode(np.zeros(10, np.uint8)[::2]), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
    (lambda: dec().decode(np.zeros(0, np.uint8)), ValueError, "Syndrome length mismatch: 0 != 5", None),
    (lambda: dec().decode(np.zeros(6, np.uint8)), ValueError, "Syndrome length mismatch: 6 != 5", None),
    (lambda: dec().decode([0, 0, 0, 0, 0]), TypeError,
     "'list' object cannot be converted to 'PyArray<uint8, Ix1>'", "syndrome"),
    (lambda: dec().decode(np.zeros(5, np.int64)), TypeError, "type mismatch:\n from=int64, to=uint8", "syndrome"),
    (lambda: dec().decode(np.zeros((1, 5), np.uint8)), TypeError, "dimensionality mismatch:\n from=2, to=1",
     "syndrome"),
    (lambda: dec().batch_decode(np.zeros((3, 5), np.uint8, order="F")), ValueError,
     f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
    (lambda: dec().batch_decode(np.zeros((3, 6), np.uint8)), ValueError, "Expected shape (batch, 5), got [3, 6]",
     None),
    (lambda: dec().batch_decode(np.zeros((0, 4), np.uint8)), ValueError, "Expected shape (batch, 5), got [0, 4]",
     None),
    (lambda: dec().batch_decode(np.zeros(5, np.uint8)), TypeError, "dimensionality mismatch:\n from=1, to=2",
     "syndromes"),
    (lambda: dec().build_table(-1), OverflowError, "can't convert negative int to unsigned", "max_entries"),
    (lambda: dec().build_table(2**64), OverflowError, "int too big to convert", "max_entries"),
]


@pytest.mark.parametrize("call,exc,message,note", ERRORS)
def test_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


def test_signatures_and_docstrings():
    cls = vd.LookupTableDecoder
    assert cls.__text_signature__ == "(check_to_qubits, n_qubits)"
    assert not cls.__doc__  # the signature only
    assert cls.__module__ == "builtins"
    assert cls.build_table.__text_signature__ == "($self, max_entries)"
    assert cls.build_table.__doc__.endswith("Build the lookup table by enumerating errors up to `max_entries`.")
    assert cls.decode.__doc__.endswith("Decode a single syndrome (NumPy array).")
    assert cls.batch_decode.__doc__.endswith("Batch decode (NumPy 2D array, shape (batch, n_checks)).")
    d = vd.LookupTableDecoder(check_to_qubits=REP5, n_qubits=9)
    assert (d.n_checks, d.n_qubits, d.table_size) == (5, 9, 0)
    assert d.build_table(0) is None


def distinct_syndromes(checks, n_qubits, patterns):
    h = np.zeros((len(checks), n_qubits), np.uint8)
    for c, qs in enumerate(checks):
        for q in qs:
            h[c, q] ^= 1
    return len({tuple((h @ np.array(p)) % 2) for p in patterns})


def weight_order(n, limit):
    yield [0] * n
    count = 1
    for w in range(1, 5):
        for idx in itertools.combinations(range(n), w):
            if count >= limit:
                return
            p = [0] * n
            for q in idx:
                p[q] = 1
            yield p
            count += 1


# (checks, max_entries, table_size): counting order up to 20 qubits, weight order beyond.
TABLE_SIZES = [
    (chain(20), 0, 0),
    (chain(21), 0, 1),
    (chain(21), 1, 1),
    (chain(21), 22, 22),
    (chain(21), 23, 23),
    (chain(3), 3, 3),
    (chain(3), 8, 4),
    (chain(3), 2**64 - 1, 4),
    (chain(12), 4096, 2048),
    ([[0, 1], [0, 1]], 4, 2),  # two equal checks: syndromes 00 and 11 only
    (chain(30), 500, distinct_syndromes(chain(30), 30, weight_order(30, 500))),
    (chain(70), 3000, distinct_syndromes(chain(70), 70, weight_order(70, 3000))),  # byte keys
]


@pytest.mark.parametrize("checks,max_entries,size", TABLE_SIZES, ids=range(len(TABLE_SIZES)))
def test_table_size(checks, max_entries, size):
    d = dec(checks)
    d.build_table(max_entries)
    assert d.table_size == size
    d.build_table(max_entries)  # repeated calls keep the first entries and add no others
    assert d.table_size == size


def random_code(rng, n_checks, n_extra):
    """No qubit in more than two check slots; every check non-empty."""
    n = n_checks + 1 + n_extra
    label = rng.permutation(n)
    checks = [[int(label[c]), int(label[c + 1])] for c in range(n_checks)]
    for q in range(n_checks + 1, n):
        k = rng.integers(4)
        if k == 0:
            continue
        a = rng.integers(n_checks)
        checks[a].append(int(label[q]))
        if k >= 2:
            checks[a if k == 3 else rng.integers(n_checks)].append(int(label[q]))
    return checks


@pytest.mark.parametrize("n_checks,n_extra,max_entries", [(6, 6, 5000), (12, 6, 2000), (70, 8, 2500)])
def test_answers_equal_union_find_with_and_without_table(rng, n_checks, n_extra, max_entries):
    checks = random_code(rng, n_checks, n_extra)
    d, uf = dec(checks), vd.UnionFindDecoder(checks)
    h = np.zeros((n_checks, d.n_qubits), np.uint8)
    for c, qs in enumerate(checks):
        for q in qs:
            h[c, q] ^= 1
    errors = (rng.random((300, d.n_qubits)) < 0.08).astype(np.uint8)
    syndromes = np.concatenate([(errors @ h.T % 2).astype(np.uint8),
                                (rng.random((100, n_checks)) < 0.3).astype(np.uint8)])
    before = d.batch_decode(syndromes)
    for s, b in zip(syndromes, before):
        assert (d.decode(s) == b).all()
        assert (uf.decode(s) == b).all()
    d.build_table(max_entries)
    assert d.table_size > 0
    assert (d.batch_decode(syndromes) == before).all()
    assert all((d.decode(s) == b).all() for s, b in zip(syndromes, before))


def test_byte_values_other_than_one():
    # Up to 64 checks the key counts only bytes equal to 1, while the fallback
    # reads bit 0: once the zero syndrome is stored, [3, 0] hits it.
    d = dec([[0, 1], [1, 2]])
    assert d.decode(u8(3, 0)).tolist() == [1, 0, 0]
    d.build_table(1)
    assert d.decode(u8(3, 0)).tolist() == [0, 0, 0]
    # Beyond 64 checks the key is the bytes: 3 matches nothing stored.
    big = dec(chain(71))
    big.build_table(200)
    s = np.zeros(70, np.uint8)
    s[0] = 3
    assert big.decode(s).tolist() == [1] + [0] * 70


def test_shapes_and_idle_qubits():
    d = dec([[0, 1], [1, 2]], 6)
    d.build_table(64)
    assert d.table_size == 4
    assert d.decode(u8(1, 1)).tolist() == [0, 1, 0, 0, 0, 0]
    out = d.batch_decode(np.zeros((0, 2), np.uint8))
    assert out.shape == (0, 6) and out.dtype == np.uint8
    out = d.batch_decode(np.array([[1, 1], [0, 1], [0, 0]], np.uint8))
    assert out.tolist() == [[0, 1, 0, 0, 0, 0], [0, 0, 1, 0, 0, 0], [0] * 6]
    # Empty arrays pass in any layout.
    assert dec([[0]]).batch_decode(np.zeros((0, 2), np.uint8, order="F")[:, :1]).shape == (0, 1)


def test_memory_error_for_huge_qubit_counts():
    # Refused by size before any allocation is attempted (sanitizer builds
    # abort on an impossible malloc instead of failing it).
    d = dec([[0, 1]], 2**63 + 5)
    with pytest.raises(MemoryError):
        d.decode(u8(1))
    with pytest.raises(MemoryError):
        d.batch_decode(np.zeros((4, 1), np.uint8))


@pytest.mark.parametrize("action,message", [
    (lambda d: d.decode(np.zeros(5, np.uint8)), "Already mutably borrowed"),
    (lambda d: d.batch_decode(np.zeros((1, 5), np.uint8)), "Already mutably borrowed"),
    (lambda d: d.table_size, "Already mutably borrowed"),
    (lambda d: d.n_checks, "Already mutably borrowed"),
    (lambda d: d.build_table(3), "Already borrowed"),
])
def test_build_table_is_exclusive(action, message):
    d = dec()
    r = Reenter(2, lambda: action(d))
    d.build_table(r)
    assert isinstance(r.seen, RuntimeError) and str(r.seen) == message
    assert d.table_size == 2  # the outer call went on with its own max_entries
    # Afterwards every method works again.
    d.build_table(Reenter(4, lambda: None))
    assert d.table_size == 4 and d.decode(np.zeros(5, np.uint8)).tolist() == [0] * 6
