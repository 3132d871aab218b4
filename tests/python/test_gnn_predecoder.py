"""GNNPredecoder: initial weights, forward pass and node probabilities against an independent
NumPy re-computation, the shape contract, training steps, learning-rate setters and access."""
import math

import numpy as np
import pytest
from safetensors.numpy import load_file

import gnn_reference as ref
from interrupts import interrupt, replay_until
from planar import rotated_planar
import velmor_decoder_v3 as vd
from reentry import Reenter
from test_detector_graph import BASE, CHECKS, POSITIONS, SYNDROME, TYPES, fixture


def params_of(model, tmp_path, name="w.safetensors"):
    path = tmp_path / name
    model.save_weights(str(path))
    return {k: v.astype(np.float32) for k, v in load_file(str(path)).items()}


def assert_same_params(a, b):
    assert sorted(a) == sorted(b)
    for k in a:
        assert a[k].shape == b[k].shape, k
        np.testing.assert_array_equal(a[k].view(np.uint32), b[k].view(np.uint32), err_msg=k)


def planar_graph(d=3):
    checks, pos, n = rotated_planar(d)
    syndrome = [int(i % 3 == 0) for i in range(len(checks))]
    return vd.DetectorGraph(checks, syndrome, pos, [True] * len(checks), None, n)


def test_initial_weights_match_the_generator(tmp_path):
    p = params_of(vd.GNNPredecoder(10, 8, 64, 3), tmp_path)
    assert_same_params(p, ref.initial_params(10, 8, 64, 3))
    shapes = {k: v.shape for k, v in p.items()}
    assert shapes["layers.0.w_message"] == (64, 18) and shapes["layers.0.w_update"] == (64, 74)
    assert shapes["layers.2.w_message"] == (64, 72) and shapes["layers.2.w_update"] == (64, 128)
    assert shapes["edge_readout.w1"] == (64, 136) and shapes["edge_readout.w2"] == (1, 64)
    # The seed depends on sizes only: layers after the first start alike; biases start at zero.
    for t in ("w_message", "w_update"):
        np.testing.assert_array_equal(p[f"layers.1.{t}"], p[f"layers.2.{t}"])
    assert all(not v.any() for k, v in p.items() if ".b" in k)
    for k, v in p.items():
        if v.ndim == 2:
            bound = math.sqrt(2 / v.shape[1])
            assert (v >= -bound).all() and (v < bound).all(), k


@pytest.mark.parametrize("sizes", [(4, 3, 5, 2), (1, 0, 1, 1), (0, 0, 0, 2), (3, 2, 2, 0)])
def test_initial_weights_of_other_sizes(tmp_path, sizes):
    p = params_of(vd.GNNPredecoder(*sizes), tmp_path)
    want = ref.initial_params(*sizes)
    for k, v in want.items():  # a matrix without rows or columns is stored as [0, 0]
        if v.ndim == 2 and 0 in v.shape:
            want[k] = np.zeros((0, 0), np.float32)
    assert_same_params(p, want)


@pytest.mark.parametrize("make", [fixture, planar_graph,
                                  lambda: vd.DetectorGraph([[0, 0], [0, 1], [1]], [1, 0, 1])],
                         ids=["fixture", "planar", "self-edge"])
def test_forward_matches_reference(tmp_path, make):
    g = make()
    m = vd.GNNPredecoder(10, 8, 64, 3)
    w = m.forward(g)
    assert len(w) == g.n_edges and all(1e-6 <= x <= 100 for x in w)
    want, _ = ref.forward(ref.initial_params(10, 8, 64, 3), g)
    assert w == want  # bit for bit
    assert vd.GNNPredecoder(10, 8, 64, 3).forward(g) == w
    weights, probs = m.predict_with_node_probs(g)
    assert weights == w
    assert probs == ref.node_probs(w, g.n_nodes, g.edge_src, g.edge_dst)


def test_edge_free_graph_and_isolated_nodes():
    m = vd.GNNPredecoder(10, 8, 64, 3)
    g = vd.DetectorGraph([[0], [1], []], [1, 0, 0])
    assert m.forward(g) == []
    assert m.predict_with_node_probs(g) == ([], [0.2689414213699951] * 3)
    assert m.predict_with_node_probs(vd.DetectorGraph([], [])) == ([], [])


def test_readout_extremes_are_clamped(tmp_path):
    # A file whose readout bias drives every output beyond +-40: softplus passes y through (capped
    # at 100) or gives exp(y) (floored at 1e-6).
    m = vd.GNNPredecoder(10, 8, 4, 1)
    p = params_of(m, tmp_path)
    from safetensors.numpy import save_file
    for bias, want in ((60.0, 60.0), (500.0, 100.0), (-45.0, math.exp(-45.0) if math.exp(-45) > 1e-6 else 1e-6)):
        p["edge_readout.w2"][:] = 0
        p["edge_readout.b2"][:] = bias
        save_file({k: v.astype(np.float64) for k, v in p.items()}, str(tmp_path / "x.safetensors"))
        m.load_weights(str(tmp_path / "x.safetensors"))
        assert m.forward(fixture()) == [want] * 6


def test_shape_contract():
    v2 = vd.DetectorGraph.from_check_to_qubits_enriched(CHECKS, SYNDROME, POSITIONS, TYPES, BASE)
    with pytest.raises(ValueError, match="node_feat_dim"):
        vd.GNNPredecoder(10, 8, 16, 2).forward(v2)
    with pytest.raises(ValueError):
        vd.GNNPredecoder(10, 8, 16, 2).predict_with_node_probs(v2)
    # Narrower graphs are accepted: their rows use the leading weights.
    w = vd.GNNPredecoder(13, 8, 16, 2).forward(fixture())
    assert len(w) == 6
    # Without layers the readout reads the raw features: too short for it is refused, longer is cut.
    with pytest.raises(ValueError, match="readout"):
        vd.GNNPredecoder(10, 8, 16, 0).forward(fixture())
    assert len(vd.GNNPredecoder(10, 8, 4, 0).forward(fixture())) == 6


def test_one_training_step_matches_reference(tmp_path):
    g = fixture()
    targets = [0.2, 5.0, 0.0, 150.0, 1.0, 0.7]
    m = vd.GNNPredecoder(10, 8, 6, 2)
    m.learning_rate = 0.05
    m.l2_lambda = 0.01
    p = ref.initial_params(10, 8, 6, 2)
    for step in range(3):  # each step starts from where the previous left the parameters
        m.train([g], [targets], 1)
        ref.train_step(p, g, targets, 0.05, 0.01)
        assert_same_params(params_of(m, tmp_path), p)
    # Two samples, two epochs: samples in list order, epoch after epoch.
    other = planar_graph()
    other_targets = [0.5 + 0.1 * i for i in range(other.n_edges)]
    m.train([g, other], [targets, other_targets], 2)
    for _ in range(2):
        ref.train_step(p, g, targets, 0.05, 0.01)
        ref.train_step(p, other, other_targets, 0.05, 0.01)
    assert_same_params(params_of(m, tmp_path), p)


def mse(m, graphs, targets):
    errs = [(w - t) ** 2 for g, ts in zip(graphs, targets) for w, t in zip(m.forward(g), ts)]
    return sum(errs) / len(errs)


def test_training_lowers_loss_and_is_deterministic(tmp_path):
    graphs = [fixture(s) for s in ([1, 0, 1, 0, 0], [0, 1, 0, 0, 1], [1, 1, 0, 1, 0])] + [planar_graph()]
    targets = [[2.0 if f[0] > 2.5 else 0.5 for f in g.edge_features] for g in graphs]
    a, b = vd.GNNPredecoder(10, 8, 16, 2), vd.GNNPredecoder(10, 8, 16, 2)
    before = mse(a, graphs, targets)
    assert a.train(graphs, targets, 30) is None
    b.train(graphs, targets, 30)
    assert mse(a, graphs, targets) < 0.5 * before
    assert_same_params(params_of(a, tmp_path, "a"), params_of(b, tmp_path, "b"))
    assert a.learning_rate == 0.01 and a.l2_lambda == 1e-5  # training leaves both as they were


def test_a_raising_signal_handler_stops_training_between_whole_steps(tmp_path):
    # Two samples, so that a stop inside an epoch shows too; the model then equals one trained
    # for some whole number of steps, and is free for the next call.
    graphs = [fixture(), planar_graph()]
    targets = [[0.2, 5.0, 0.0, 150.0, 1.0, 0.7], [0.5 + 0.1 * i for i in range(graphs[1].n_edges)]]
    m = vd.GNNPredecoder(10, 8, 6, 2)
    interrupt(lambda: m.train(graphs, targets, 2**40), "train")
    got = params_of(m, tmp_path, "got")
    replay, k = vd.GNNPredecoder(10, 8, 6, 2), [0]

    def step():
        replay.train([graphs[k[0] % 2]], [targets[k[0] % 2]], 1)
        k[0] += 1

    def same():
        return all(replay.forward(g) == m.forward(g) for g in graphs)

    replay_until(same, step)
    assert_same_params(params_of(replay, tmp_path, "replay"), got)
    m.train(graphs, targets, 1)


def test_training_that_changes_nothing(tmp_path):
    m = vd.GNNPredecoder(10, 8, 8, 2)
    start = params_of(m, tmp_path)
    g = fixture()
    m.train([], [], 5)
    m.train([g], [[1.0] * 6], 0)
    m.train([g], [[1.0] * 5], 3)  # target count != edge count: skipped silently
    m.learning_rate = 0.0
    m.train([g], [[1.0] * 6], 3)
    assert_same_params(params_of(m, tmp_path), start)


def test_nan_target_does_not_poison_the_model(tmp_path):
    m = vd.GNNPredecoder(10, 8, 8, 2)
    m.train([fixture()], [[float("nan"), 1.0, 1.0, 1.0, 1.0, 1.0]], 2)
    assert all(np.isfinite(v).all() for v in params_of(m, tmp_path).values())
    assert all(math.isfinite(w) for w in m.forward(fixture()))


def test_edge_free_sample_still_decays_update_weights(tmp_path):
    m = vd.GNNPredecoder(10, 8, 4, 2)
    m.l2_lambda = 0.5
    m.learning_rate = 0.5
    before = params_of(m, tmp_path)
    m.train([vd.DetectorGraph([[0], [1]], [0, 1])], [[]], 1)
    after = params_of(m, tmp_path)
    for k in before:
        changed = not np.array_equal(before[k], after[k])
        # One decay step per node for w_update; the readout and messages see no edge.
        assert changed == k.endswith("w_update"), k


@pytest.mark.parametrize("graphs,targets,kind,text", [
    (lambda g: [g, g], [[1.0] * 6], ValueError, "graphs and targets must have the same length (got 2 graphs and 1"),
    (lambda g: [g], [], ValueError, "got 1 graphs and 0 target lists"),
    (lambda g: [g, 3], [[1.0] * 6] * 2, TypeError, "cannot be converted to 'DetectorGraph'"),
    (lambda g: "gg", [[1.0]] * 2, TypeError, "Can't extract `str`"),
    (lambda g: [g], ["abc"], TypeError, "Can't extract `str`"),
    (lambda g: [g], [[1.0, "x"]], TypeError, ""),
])
def test_refused_training_leaves_model_unchanged(tmp_path, graphs, targets, kind, text):
    m = vd.GNNPredecoder(10, 8, 8, 2)
    start = params_of(m, tmp_path)
    with pytest.raises(kind) as e:
        m.train(graphs(fixture()), targets, 2)
    assert text in str(e.value)
    assert_same_params(params_of(m, tmp_path), start)


def test_graph_breaking_the_contract_stops_training_where_it_is(tmp_path):
    v2 = vd.DetectorGraph.from_check_to_qubits_enriched(CHECKS, SYNDROME)
    m, ok = vd.GNNPredecoder(10, 8, 8, 2), vd.GNNPredecoder(10, 8, 8, 2)
    with pytest.raises(ValueError):
        m.train([fixture(), v2, fixture()], [[1.0] * 6] * 3, 1)
    ok.train([fixture()], [[1.0] * 6], 1)  # the sample before the refused one was applied
    assert_same_params(params_of(m, tmp_path, "m"), params_of(ok, tmp_path, "ok"))


def test_train_copies_graphs_before_training():
    g = fixture()
    m = vd.GNNPredecoder(10, 8, 4, 1)
    # While the targets convert, the graphs are already copied and free again.
    seen = Reenter(1.0, lambda: g.update_syndrome([0] * 5))
    m.train([g], [[seen] + [1.0] * 5], 1)
    assert seen.text == "ok"


def test_rate_setters_store_any_float():
    m = vd.GNNPredecoder(10, 8, 4, 1)
    assert (m.learning_rate, m.l2_lambda) == (0.01, 1e-5)
    assert m.l2_lambda.hex() == float.fromhex("0x1.4f8b588e368f1p-17").hex()
    for v in (-1.0, 0.0, float("inf"), 3):
        m.learning_rate = v
        m.l2_lambda = v
        assert (m.learning_rate, m.l2_lambda) == (v, v)
    m.learning_rate = float("nan")
    assert math.isnan(m.learning_rate)
    for attr, name in (("learning_rate", "lr"), ("l2_lambda", "val")):
        with pytest.raises(TypeError) as e:
            setattr(m, attr, "x")
        assert f"while processing '{name}'" in e.value.__notes__
        with pytest.raises(TypeError):
            delattr(m, attr)


@pytest.mark.parametrize("sizes", [(10, 8, 2**62, 1), (2**64 - 1, 8, 2, 1), (10, 8, 2**40, 3), (10, 8, 64, 2**62)])
def test_huge_sizes_are_memory_errors(sizes):
    with pytest.raises(MemoryError):
        vd.GNNPredecoder(*sizes)


def test_argument_errors():
    with pytest.raises(OverflowError):
        vd.GNNPredecoder(-1, 8, 4, 1)
    with pytest.raises(TypeError) as e:
        vd.GNNPredecoder(10, 8, 4, 1).forward([1, 2])
    assert "while processing 'graph'" in e.value.__notes__
    with pytest.raises(TypeError):
        vd.GNNPredecoder(10, 8, 4, 1).save_weights(b"/tmp/x")
    assert vd.GNNPredecoder.forward.__text_signature__ == "($self, graph)"
    assert vd.GNNPredecoder.train.__text_signature__ == "($self, graphs, targets, n_epochs)"


def test_access_flags(tmp_path):
    m = vd.GNNPredecoder(10, 8, 4, 1)
    g = fixture()
    cases = [
        (lambda: m.forward(g), "Already mutably borrowed"),
        (lambda: m.learning_rate, "Already mutably borrowed"),
        (lambda: m.save_weights(str(tmp_path / "x")), "Already mutably borrowed"),
        (lambda: m.train([], [], 1), "Already borrowed"),
        (lambda: setattr(m, "l2_lambda", 0.0), "Already borrowed"),
    ]
    for action, text in cases:
        seen = Reenter(1, action)
        m.train([g], [[1.0] * 6], seen)
        assert seen.text == text
        seen = Reenter(0.5, action)
        m.learning_rate = seen
        assert seen.text == text
