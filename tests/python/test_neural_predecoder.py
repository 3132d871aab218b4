"""NeuralPredecoder: predictions and training against a NumPy re-computation of the
size-seeded initialisation, the float32 forward pass and the online gradient steps;
the silent no-op cases, the learning-rate clamps, the saturation, error texts and access."""
import math

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from interrupts import interrupt, replay_until
from reentry import Reenter
from wyrand import uniforms

NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
F32 = np.float32
M64 = 2**64 - 1


# ---- NumPy reference ----------------------------------------------------------------------

def init_ref(n_in, n_out, h1=None, h2=None):
    mean = (n_in + n_out) // 2
    h1 = mean if h1 is None else h1
    h2 = mean if h2 is None else h2
    seed = ((n_in << 48) ^ (n_out << 32) ^ (h1 << 16) ^ h2 ^ 0x9E3779B97F4A7C15) & M64
    stream = uniforms(seed)
    layers = []
    for rows, fan_in in ((h1, n_in), (h2, h1), (n_out, h2)):
        u = np.array([next(stream) for _ in range(rows * fan_in)], np.float64).reshape(rows, fan_in)
        scale = np.sqrt(F32(2.0) / F32(fan_in)) if fan_in else F32(0)
        layers.append([(2.0 * u - 1.0).astype(F32) * scale, np.zeros(rows, F32)])
    return layers


def dense_ref(w, b, x):
    """Clamped pre-activations and their unclamped values; each dot product summed in index order."""
    acc = np.full(w.shape[0], -0.0, F32)
    for i in range(w.shape[1]):
        acc = acc + w[:, i] * x[i]
    z = acc + b
    return np.clip(z, F32(-50), F32(50)), z


def leaky(z):
    return np.where(z > 0, z, F32(0.01) * z)


def sigmoid_ref(z):
    # exp rounded once to float32, as the single-precision exp does.
    e_neg = np.exp(-z.astype(np.float64)).astype(F32)
    e_pos = np.exp(z.astype(np.float64)).astype(F32)
    return np.where(z >= 0, F32(1) / (F32(1) + e_neg), e_pos / (F32(1) + e_pos))


def forward_ref(layers, x):
    (w1, b1), (w2, b2), (w3, b3) = layers
    z1, raw1 = dense_ref(w1, b1, x.astype(F32))
    a1 = leaky(z1)
    z2, raw2 = dense_ref(w2, b2, a1)
    a2 = leaky(z2)
    z3, raw3 = dense_ref(w3, b3, a2)
    return sigmoid_ref(z3), (a1, a2, z1, z2), (raw1, raw2, raw3)


def train_ref(layers, syndromes, corrections, n_in, n_out, epochs, lr):
    (w1, b1), (w2, b2), (w3, b3) = layers
    step = F32(min(max(lr, 1e-8), 1.0))
    for _ in range(epochs):
        for k in range(len(syndromes) // n_in):
            x = syndromes[k * n_in:(k + 1) * n_in].astype(F32)
            t = corrections[k * n_out:(k + 1) * n_out].astype(F32)
            p, (a1, a2, z1, z2), _ = forward_ref(layers, x)
            d3 = p - t
            e2 = np.full(w3.shape[1], -0.0, F32)
            for r in range(w3.shape[0]):
                e2 = e2 + w3[r] * d3[r]
            w3 -= a2[None, :] * (d3 * step)[:, None]
            b3 -= d3 * step
            d2 = e2 * np.where(z2 > 0, F32(1), F32(0.01))
            e1 = np.full(w2.shape[1], -0.0, F32)
            for r in range(w2.shape[0]):
                e1 = e1 + w2[r] * d2[r]
            w2 -= a1[None, :] * (d2 * step)[:, None]
            b2 -= d2 * step
            d1 = e1 * np.where(z1 > 0, F32(1), F32(0.01))
            w1 -= x[None, :] * (d1 * step)[:, None]
            b1 -= d1 * step
    return layers


def predict_ref(layers, x):
    return forward_ref(layers, x)[0].astype(np.float64)


# ---- fixtures --------------------------------------------------------------------------------

def u8(*v):
    return np.array(v, dtype=np.uint8)


def probe_inputs(n_in, rng, count=6):
    """Bits, sparse bytes above 1 and all-255 rows: byte values are used as numbers."""
    rows = [(rng.random(n_in) < 0.3).astype(np.uint8) for _ in range(count - 2)]
    mixed = rng.integers(0, 4, n_in, dtype=np.uint8)
    mixed[rng.random(n_in) < 0.1] = 200
    rows += [mixed, np.full(n_in, 255, np.uint8)]
    return rows


SIZES = [  # (n_input, n_output, n_hidden1, n_hidden2)
    (4, 2, None, None),
    (1, 1, 1, 1),
    (7, 5, 6, 3),
    (16, 9, 13, 11),
    (25, 25, 40, 17),
    (12, 3, None, 9),
    (5, 4, 0, 3),
    (6, 4, 5, 0),
]


@pytest.mark.parametrize("sizes", SIZES, ids=str)
def test_predictions_equal_reference(sizes, rng):
    net = vd.NeuralPredecoder(*sizes)
    layers = init_ref(*sizes)
    assert (net.n_hidden1, net.n_hidden2) == (layers[0][0].shape[0], layers[1][0].shape[0])
    for x in probe_inputs(sizes[0], rng):
        p = net.predict(x)
        assert p.dtype == np.float64 and p.shape == (sizes[1],)
        np.testing.assert_array_equal(p, predict_ref(layers, x))
        bits = net.decode(x)
        assert bits.dtype == np.uint8
        assert bits.tolist() == (p >= 0.5).astype(np.uint8).tolist()


def test_reference_fixtures_reach_the_clamp(rng):
    # The all-255 rows above only show the hidden clamp if they drive pre-activations past 50.
    raw = forward_ref(init_ref(25, 25, 40, 17), np.full(25, 255, np.uint8))[2]
    assert np.abs(raw[0]).max() > 50 and np.abs(raw[1]).max() > 50


def test_default_hidden_widths_and_determinism():
    a, b = vd.NeuralPredecoder(4, 2, None, None), vd.NeuralPredecoder(4, 2, 3, 3)
    assert (a.n_input, a.n_output, a.n_hidden1, a.n_hidden2) == (4, 2, 3, 3)
    assert (vd.NeuralPredecoder(3, 4, None, 7).n_hidden1, vd.NeuralPredecoder(3, 4, 2, None).n_hidden2) == (3, 3)
    x = u8(1, 0, 2, 1)
    # The resolved widths seed the weights, so the default and the explicit 3 agree.
    assert a.predict(x).tolist() == b.predict(x).tolist()
    assert a.predict(x).tolist() != vd.NeuralPredecoder(4, 2, 3, 4).predict(x).tolist()


@pytest.mark.parametrize("sizes", [(4, 2, None, None), (9, 6, 20, 3), (0, 3, None, None), (3, 2, 0, 0),
                                   (1, 1, 0, 5)], ids=str)
def test_zero_input_gives_one_half(sizes):
    net = vd.NeuralPredecoder(*sizes)
    zero = np.zeros(sizes[0], np.uint8)
    assert net.predict(zero).tolist() == [0.5] * sizes[1]
    assert net.decode(zero).tolist() == [1] * sizes[1]


def test_empty_shapes():
    net = vd.NeuralPredecoder(0, 0, None, None)
    assert net.predict(np.zeros(0, np.uint8)).shape == (0,)
    assert net.decode(np.zeros(0, np.uint8)).shape == (0,)
    # An empty array passes in any layout.
    assert vd.NeuralPredecoder(0, 2, 3, 1).predict(np.zeros(4, np.uint8)[4:][::-1]).tolist() == [0.5, 0.5]


# ---- training ----------------------------------------------------------------------------

def samples(rng, n, n_in, n_out, big=False):
    syn = (rng.random(n * n_in) < 0.3).astype(np.uint8)
    cor = (rng.random(n * n_out) < 0.3).astype(np.uint8)
    if big:
        syn[::5] = 255
        cor[::3] = 255
    return syn, cor


@pytest.mark.parametrize("sizes,n,epochs,lr,big", [
    ((4, 2, None, None), 3, 2, 0.1, False),
    ((7, 5, 6, 3), 4, 3, 0.5, False),
    ((10, 6, 9, 5), 5, 1, 1.0, True),
    ((20, 18, 33, 16), 4, 2, 0.3, False),          # whole and partial row tiles, odd column counts
    ((17, 32, 20, 35), 3, 2, 0.05, True),
    ((10, 6, 9, 5), 5, 2, 7.5, True),              # clamped to 1.0
    ((10, 6, 9, 5), 5, 2, float("inf"), False),    # clamped to 1.0
    ((10, 6, 9, 5), 2, 3, 0.0, True),              # clamped to 1e-8
    ((10, 6, 9, 5), 2, 3, -4.0, True),             # clamped to 1e-8
    ((10, 6, 9, 5), 2, 3, -float("inf"), True),    # clamped to 1e-8
], ids=str)
def test_training_equals_reference(sizes, n, epochs, lr, big, rng):
    n_in, n_out = sizes[:2]
    syn, cor = samples(rng, n, n_in, n_out, big)
    net = vd.NeuralPredecoder(*sizes)
    probes = probe_inputs(n_in, rng)
    before = [net.predict(x) for x in probes]
    assert net.train(syn, cor, epochs, lr) is None
    layers = train_ref(init_ref(*sizes), syn, cor, n_in, n_out, epochs, lr)
    after = [net.predict(x) for x in probes]
    for x, p in zip(probes, after):
        np.testing.assert_array_equal(p, predict_ref(layers, x))
    # Even the smallest step moves the network when large bytes feed it.
    assert any((a != b).any() for a, b in zip(after, before))


def test_learning_rate_clamps_match_their_bounds(rng):
    # Large bytes make the smallest step visible; bits keep the largest one from saturating.
    big, bits = samples(rng, 4, 6, 3, big=True), samples(rng, 4, 6, 3)
    probes = [x.clip(0, 1) for x in probe_inputs(6, rng)]

    def trained(data, lr):
        net = vd.NeuralPredecoder(6, 3, 5, 4)
        net.train(*data, 2, lr)
        return [net.predict(x).tolist() for x in probes]

    assert trained(big, 0.0) == trained(big, -1.0) == trained(big, 1e-8) != trained(big, 2e-8)
    assert trained(bits, 1.5) == trained(bits, float("inf")) == trained(bits, 1.0) != trained(bits, 0.99)


def test_a_raising_signal_handler_stops_training_between_whole_samples(rng):
    # Two samples and layers wide enough that a step is not instant: the network then equals
    # one trained sample by sample for some whole number of steps, and is free again.
    sizes, n_in, n_out = (48, 32, 96, 96), 48, 32
    syn, cor = samples(rng, 2, n_in, n_out)
    net = vd.NeuralPredecoder(*sizes)
    interrupt(lambda: net.train(syn, cor, 2**40, 0.05), "train")
    probes = probe_inputs(n_in, rng)
    got = [net.predict(x).tolist() for x in probes]
    replay, k = vd.NeuralPredecoder(*sizes), [0]

    def step():
        s = k[0] % 2
        replay.train(syn[s * n_in:(s + 1) * n_in], cor[s * n_out:(s + 1) * n_out], 1, 0.05)
        k[0] += 1

    replay_until(lambda: [replay.predict(x).tolist() for x in probes] == got, step)
    net.train(syn, cor, 1, 0.05)


def test_extra_correction_bytes_are_ignored(rng):
    syn, cor = samples(rng, 3, 5, 4)
    a, b = vd.NeuralPredecoder(5, 4, 6, 6), vd.NeuralPredecoder(5, 4, 6, 6)
    a.train(syn, cor, 2, 0.3)
    b.train(syn, np.concatenate([cor, np.full(7, 255, np.uint8)]), 2, 0.3)
    for x in probe_inputs(5, rng):
        assert a.predict(x).tolist() == b.predict(x).tolist()


@pytest.mark.parametrize("sizes,syn_len,cor_len,epochs,lr", [
    ((4, 2, 3, 3), 8, 4, 0, 0.5),              # no epoch
    ((4, 2, 3, 3), 10, 6, 1, 0.5),             # syndromes not a whole number of samples
    ((4, 2, 3, 3), 0, 4, 1, 0.5),              # no sample
    ((4, 2, 3, 3), 3, 4, 1, 0.5),              # less than one sample
    ((4, 2, 3, 3), 8, 3, 1, 0.5),              # too few correction bytes
    ((4, 2, 3, 3), 8, 4, 1, float("nan")),     # NaN step
    ((4, 2, 0, 3), 8, 4, 1, 0.5),              # empty first hidden layer
    ((4, 2, 3, 0), 8, 4, 1, 0.5),              # empty second hidden layer
    ((4, 0, 3, 3), 8, 0, 1, 0.5),              # no output
    ((0, 2, 3, 3), 0, 4, 1, 0.5),              # no input
], ids=str)
def test_training_no_ops(sizes, syn_len, cor_len, epochs, lr, rng):
    net = vd.NeuralPredecoder(*sizes)
    probes = probe_inputs(sizes[0], rng) if sizes[0] else [np.zeros(0, np.uint8)]
    before = [net.predict(x).tolist() for x in probes]
    syn = np.full(syn_len, 1, np.uint8)
    cor = np.full(cor_len, 255, np.uint8)
    assert net.train(syn, cor, epochs, lr) is None
    assert [net.predict(x).tolist() for x in probes] == before
    assert not any(math.isnan(v) for row in before for v in row)


def test_training_learns_a_repetition_code():
    # Syndromes of the 7-qubit repetition code for no error and every single and adjacent
    # double flip; the network must return each flip pattern.
    n = 7
    patterns = [np.zeros(n, np.uint8)]
    for q in range(n):
        e = np.zeros(n, np.uint8)
        e[q] = 1
        patterns.append(e)
    h = np.array([[1 if q in (c, c + 1) else 0 for q in range(n)] for c in range(n - 1)], np.uint8)
    syn = np.concatenate([(h @ e) % 2 for e in patterns]).astype(np.uint8)
    cor = np.concatenate(patterns)
    net = vd.NeuralPredecoder(n - 1, n, 24, 24)
    wrong_before = sum((net.decode(syn[i * 6:(i + 1) * 6]) != e).any() for i, e in enumerate(patterns))
    net.train(syn, cor, 400, 0.1)
    for i, e in enumerate(patterns):
        s = syn[i * 6:(i + 1) * 6]
        assert net.decode(s).tolist() == e.tolist(), s
        p = net.predict(s)
        assert (np.abs(p - e) < 0.2).all()
    assert wrong_before > 0


def test_output_saturates_at_the_clamp():
    # Training toward 0 from all-255 inputs drives the output pre-activations far below -50;
    # the probability then stays at that of -50 instead of underflowing further.
    net = vd.NeuralPredecoder(8, 3, 6, 6)
    x = np.full(8, 255, np.uint8)
    net.train(np.tile(x, 4), np.zeros(12, np.uint8), 5, 1.0)
    layers = train_ref(init_ref(8, 3, 6, 6), np.tile(x, 4), np.zeros(12, np.uint8), 8, 3, 5, 1.0)
    raw = forward_ref(layers, x)[2][2]
    assert (raw < -50).any()
    floor = float(sigmoid_ref(np.array([-50], F32))[0])
    p = net.predict(x)
    assert floor > 0 and p[raw < -50].tolist() == [floor] * int((raw < -50).sum())
    np.testing.assert_array_equal(p, predict_ref(layers, x))


def test_nan_rate_leaves_a_usable_network(rng):
    net = vd.NeuralPredecoder(5, 3, 4, 4)
    syn, cor = samples(rng, 3, 5, 3)
    net.train(syn, cor, 3, float("nan"))
    assert not np.isnan(net.predict(syn[:5])).any()
    assert net.predict(np.zeros(5, np.uint8)).tolist() == [0.5] * 3


# ---- errors and access -------------------------------------------------------------------

def net4():
    return vd.NeuralPredecoder(4, 2, None, None)


Z4, Z2 = np.zeros(4, np.uint8), np.zeros(2, np.uint8)
STRIDED = np.zeros(8, np.uint8)[::2]

# (call, exception type, message, note or None); each train row also breaks every later rule.
ERRORS = [
    (lambda: vd.NeuralPredecoder(4, 2, None), TypeError,
     "NeuralPredecoder.__new__() missing 1 required positional argument: 'n_hidden2'", None),
    (lambda: vd.NeuralPredecoder(-1, 2, None, None), OverflowError, "can't convert negative int to unsigned",
     "n_input"),
    (lambda: vd.NeuralPredecoder(4, 2**64, None, None), OverflowError, "int too big to convert", "n_output"),
    (lambda: vd.NeuralPredecoder(4, 2, 1.5, None), TypeError,
     "'float' object cannot be interpreted as an integer", "n_hidden1"),
    (lambda: vd.NeuralPredecoder(4, 2, None, "3"), TypeError,
     "'str' object cannot be interpreted as an integer", "n_hidden2"),
    (lambda: net4().predict([0, 0, 0, 0]), TypeError, "'list' object cannot be converted to 'PyArray<uint8, Ix1>'",
     "syndrome"),
    (lambda: net4().predict(np.zeros(4, np.float64)), TypeError, "type mismatch:\n from=float64, to=uint8",
     "syndrome"),
    (lambda: net4().decode(np.zeros((1, 4), np.uint8)), TypeError, "dimensionality mismatch:\n from=2, to=1",
     "syndrome"),
    (lambda: net4().predict(STRIDED[:3]), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
    (lambda: net4().decode(STRIDED), ValueError, f"Invalid syndrome: {NOT_CONTIGUOUS}", None),
    (lambda: net4().predict(np.zeros(3, np.uint8)), ValueError, "Syndrome length 3 != n_input 4", None),
    (lambda: net4().decode(np.zeros(0, np.uint8)), ValueError, "Syndrome length 0 != n_input 4", None),
    (lambda: net4().train([0], [0], -1, "x"), TypeError,
     "'list' object cannot be converted to 'PyArray<uint8, Ix1>'", "syndromes"),
    (lambda: net4().train(STRIDED, np.zeros(2, np.int32), -1, "x"), TypeError,
     "type mismatch:\n from=int32, to=uint8", "corrections"),
    (lambda: net4().train(STRIDED, STRIDED, -1, "x"), OverflowError, "can't convert negative int to unsigned",
     "n_epochs"),
    (lambda: net4().train(STRIDED, STRIDED, 2.0, "x"), TypeError,
     "'float' object cannot be interpreted as an integer", "n_epochs"),
    (lambda: net4().train(STRIDED, STRIDED, 1, "x"), TypeError, "must be real number, not str", "learning_rate"),
    (lambda: net4().train(STRIDED, STRIDED, 1, 10**400), OverflowError,
     "int too large to convert to float", "learning_rate"),
    (lambda: net4().train(STRIDED, STRIDED, 1, 0.1), ValueError, f"Invalid syndromes: {NOT_CONTIGUOUS}", None),
    (lambda: net4().train(Z4, STRIDED, 1, 0.1), ValueError, f"Invalid corrections: {NOT_CONTIGUOUS}", None),
]


@pytest.mark.parametrize("call,exc,message,note", ERRORS)
def test_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])


@pytest.mark.parametrize("sizes", [
    (2**40, 1, 2**40, 1),          # first matrix overflows 64 bits
    (2**31, 1, 2**31, 1),          # addressable count but no allocator can serve it
    (1, 2**33, 2, 2**30),          # output matrix
    (2**63, 2**63, None, None),    # the default widths' mean, taken without overflow
    (0, 0, 2**62, 0),              # a bias alone
], ids=str)
def test_huge_sizes_raise_memory_error(sizes):
    # Refused by size before anything is allocated.
    with pytest.raises(MemoryError):
        vd.NeuralPredecoder(*sizes)


def test_signatures_and_docstrings():
    cls = vd.NeuralPredecoder
    assert cls.__text_signature__ == "(n_input, n_output, n_hidden1, n_hidden2)"
    assert not cls.__doc__
    for name, sig in [("train", "($self, syndromes, corrections, n_epochs, learning_rate)"),
                      ("predict", "($self, syndrome)"), ("decode", "($self, syndrome)")]:
        assert getattr(cls, name).__text_signature__ == sig
        assert not getattr(cls, name).__doc__
    for prop in ("n_input", "n_output", "n_hidden1", "n_hidden2"):
        with pytest.raises(AttributeError):
            setattr(net4(), prop, 1)


def test_training_holds_the_object_exclusively():
    net = net4()
    syn, cor = np.tile(u8(1, 0, 1, 0), 2), np.tile(u8(1, 0), 2)
    calls = [
        (lambda: net.predict(Z4), "Already mutably borrowed"),
        (lambda: net.decode(Z4), "Already mutably borrowed"),
        (lambda: net.n_hidden1, "Already mutably borrowed"),
        (lambda: net.train(syn, cor, 1, 0.1), "Already borrowed"),
    ]
    for action, text in calls:
        epochs = Reenter(1, action)
        rate = Reenter(0.1, action)
        net.train(syn, cor, epochs, 0.5)
        net.train(syn, cor, 1, rate)
        assert (epochs.text, rate.text) == (text, text)
    # Released afterwards.
    assert net.n_hidden1 == 3 and net.predict(Z4).shape == (2,)
