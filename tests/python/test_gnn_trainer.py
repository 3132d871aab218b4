"""GNNTrainer: the fixed sample formula and both labellings re-computed through the public
classes, the learning-rate search re-run by hand, determinism, refusals and docstrings."""
import math

import numpy as np
import pytest

import gnn_reference as ref
import velmor_decoder_v3 as vd
from interrupts import interrupt
from reentry import Reenter
from test_gnn_predecoder import assert_same_params, params_of

# A small planar-style patch: weight-2 and weight-3 checks, one qubit in three checks.
CHECKS = [[0, 1], [1, 2, 3], [3, 4], [2, 5], [4, 5, 6], [6, 7]]
NQ = 8


def pattern(j, n, rate):
    return [int(rate > ((9301 * j + 49297 * i) % 2**64 % 233280) / 233280.0) for i in range(n)]


def syndrome_of(checks, err):
    return [sum(err[q] for q in c) % 2 for c in checks]


def matching_samples(checks, n, rate, count):
    ref = vd.BlossomDecoder(checks, n, None)
    nb = {q: set() for q in range(n)}
    for c in checks:
        for a in range(len(c)):
            for b in range(a + 1, len(c)):
                nb[c[a]].add(c[b])
                nb[c[b]].add(c[a])
    graphs, targets = [], []
    for j in range(count):
        s = syndrome_of(checks, pattern(j, n, rate))
        corr = ref.decode(np.array(s, np.uint8)).tolist()
        g = vd.DetectorGraph(checks, s)
        t = [1.0 if corr[q] == 1 else 0.25 if any(corr[r] == 1 for r in nb[q]) else 0.0 for q in g.edge_qubit_id]
        graphs.append(g)
        targets.append(t)
    return graphs, targets


def bp_samples(checks, n, rate, count, iters):
    bp = vd.BPOSDDecoder(checks, n, rate, "exact", 0)
    graphs, targets = [], []
    for j in range(count):
        s = syndrome_of(checks, pattern(j, n, rate))
        llr = bp.bp_decode(np.array(s, np.uint8), iters)
        p = [1.0 / (math.exp(min(max(x, -100.0), 100.0)) + 1.0) for x in llr]
        g = vd.DetectorGraph(checks, s)
        graphs.append(g)
        targets.append([p[q] for q in g.edge_qubit_id])
    return graphs, targets


def mse(model, graphs, targets):
    return ref.mean_squared_error([model.forward(g) for g in graphs], targets)


def searched(start_file, sizes, graphs, targets, epochs, r0):
    """The learning-rate search by hand: six runs from the same start at halving rates."""
    start = vd.GNNPredecoder(*sizes)
    start.load_weights(start_file)
    best, best_model = mse(start, graphs, targets), start
    for i in range(6):
        run = vd.GNNPredecoder(*sizes)
        run.load_weights(start_file)
        run.learning_rate = max(r0, 1e-6) * 0.5 ** i
        run.train(graphs, targets, epochs)
        err = mse(run, graphs, targets)
        if math.isfinite(err) and err < best:
            best, best_model = err, run
    return best, best_model


def test_error_pattern_formula():
    # The edge cases of the formula: qubits 0 and 5 of sample 0, only qubit 0 of sample 2.
    assert [i for i, e in enumerate(pattern(0, 10, 0.1)) if e] == [0, 5]
    assert [i for i, e in enumerate(pattern(2, 10, 0.1)) if e] == [0]
    assert pattern(0, 10, 1e-300)[0] == 1 and not any(pattern(0, 10, 0.0) + pattern(3, 10, float("nan")))
    assert pattern(7, 50, 0.3) == pattern(7 + 233280, 50, 0.3)


@pytest.mark.parametrize("labels", ["matching", "bp"])
def test_training_equals_search_over_recomputed_samples(tmp_path, labels):
    sizes, rate, count, epochs = (10, 8, 6, 2), 0.12, 7, 2
    trainer = vd.GNNTrainer(CHECKS, NQ, rate)
    model = vd.GNNPredecoder(*sizes)
    model.learning_rate = 0.03
    start = tmp_path / "start"
    model.save_weights(str(start))
    if labels == "matching":
        graphs, targets = matching_samples(CHECKS, NQ, rate, count)
        assert {t for ts in targets for t in ts} <= {0.0, 0.25, 1.0}
        result = trainer.train(model, count, epochs)
    else:
        graphs, targets = bp_samples(CHECKS, NQ, rate, count, 20)
        assert all(1 / (math.e ** 100 + 1) <= t <= 1 / (math.e ** -100 + 1) for ts in targets for t in ts)
        result = trainer.train_bp(model, count, epochs, 20)
    best, best_model = searched(str(start), sizes, graphs, targets, epochs, 0.03)
    assert result == best
    assert_same_params(params_of(model, tmp_path, "got"), params_of(best_model, tmp_path, "want"))
    assert model.learning_rate == 0.03


def test_training_is_repeatable_and_continues():
    trainer = vd.GNNTrainer(CHECKS, NQ, 0.1)
    a, b = vd.GNNPredecoder(10, 8, 8, 2), vd.GNNPredecoder(10, 8, 8, 2)
    first = trainer.train_bp(a, 12, 3, 10)
    assert trainer.train_bp(b, 12, 3, 10) == first
    # A second call starts from the parameters the first chose: its best is never worse.
    second = trainer.train_bp(a, 12, 3, 10)
    assert second <= first
    assert trainer.generate_dataset(5) == 5 and trainer.generate_dataset(0) == 0


def test_zero_samples_change_nothing(tmp_path):
    m = vd.GNNPredecoder(10, 8, 8, 2)
    m.learning_rate = 0.2
    before = params_of(m, tmp_path, "a")
    t = vd.GNNTrainer(CHECKS, NQ, 0.1)
    assert t.train(m, 0, 5) == 0.0 and t.train_bp(m, 0, 5, 20) == 0.0
    assert_same_params(params_of(m, tmp_path, "b"), before)
    assert m.learning_rate == 0.2


# A long chain makes each sample slow enough that 10**5 of them take seconds.
CHAIN = [[i, i + 1] for i in range(199)]

# (trainer, call, method): training that a raising signal handler stops in the learning-rate
# search or in the generation of its samples.
STOPPED = [
    ((CHECKS, NQ), lambda t, m: t.train(m, 8, 2**40), "train"),
    ((CHECKS, NQ), lambda t, m: t.train_bp(m, 8, 2**40, 5), "train_bp"),
    ((CHAIN, 200), lambda t, m: t.train(m, 10**5, 1), "train"),
    ((CHAIN, 200), lambda t, m: t.train_bp(m, 10**5, 1, 5), "train_bp"),
    ((CHAIN, 200), lambda t, m: t.generate_dataset(10**5), "generate_dataset"),
]


@pytest.mark.parametrize("code,call,method", STOPPED)
def test_a_raising_signal_handler_stops_training_and_leaves_the_model(tmp_path, code, call, method):
    trainer = vd.GNNTrainer(*code, 0.1)
    m = vd.GNNPredecoder(10, 8, 8, 2)
    m.learning_rate = 0.05
    before = params_of(m, tmp_path, "before")
    interrupt(lambda: call(trainer, m), method)
    assert_same_params(params_of(m, tmp_path, "after"), before)
    assert m.learning_rate == 0.05
    assert trainer.train(m, 2, 1) >= 0.0  # both objects are free again


@pytest.mark.parametrize("rate", [0.0, -1.0, float("nan"), 1.0, 2.0])
def test_error_rates_outside_range_are_accepted(rate):
    t = vd.GNNTrainer(CHECKS, NQ, rate)
    assert t.generate_dataset(3) == 3
    assert math.isfinite(t.train(vd.GNNPredecoder(10, 8, 4, 1), 3, 1))


def test_zero_checks_train_without_a_decoder():
    t = vd.GNNTrainer([], 3, 0.1)
    assert t.generate_dataset(4) == 4
    assert t.train(vd.GNNPredecoder(10, 8, 4, 1), 4, 2) == 0.0  # empty graphs: nothing to compare
    with pytest.raises(ValueError, match="^invalid BP-OSD input in generate_dataset_bp_marginals: "
                                         "check_to_qubits must be non-empty$"):
        t.train_bp(vd.GNNPredecoder(10, 8, 4, 1), 4, 2, 5)


def test_index_beyond_n_qubits_is_refused():
    t = vd.GNNTrainer([[0, 1], [1, 9]], 4, 0.1)
    m = vd.GNNPredecoder(10, 8, 4, 1)
    for call in (lambda: t.train(m, 2, 1), lambda: t.generate_dataset(2)):
        with pytest.raises(ValueError, match="qubit index 9 >= n_qubits 4"):
            call()
    with pytest.raises(ValueError, match=r"^invalid BP-OSD input in generate_dataset_bp_marginals: qubit index 9 "
                                         r">= n_qubits 4 \(largest allowed index is 3\)$"):
        t.train_bp(m, 2, 1, 5)
    assert t.generate_dataset(0) == 0  # no sample, no syndrome: nothing is read


def test_huge_sizes_are_memory_errors():
    with pytest.raises(MemoryError):
        vd.GNNTrainer([[0, 1]], 2**62, 0.1).generate_dataset(1)
    with pytest.raises(MemoryError):
        vd.GNNTrainer([[0, 1]], 2, 0.1).generate_dataset(2**62)


def test_arguments_and_access():
    t = vd.GNNTrainer(CHECKS, NQ, 0.1)
    with pytest.raises(TypeError) as e:
        t.train(vd.HybridDecoder(CHECKS), 1, 1)
    assert "GNNPredecoder" in str(e.value) and "while processing 'gnn'" in e.value.__notes__
    with pytest.raises(TypeError):
        t.train_bp(vd.GNNPredecoder(10, 8, 4, 1), 1, 1)  # max_bp_iter has no default
    with pytest.raises(TypeError):
        vd.GNNTrainer("abc", 3, 0.1)
    m = vd.GNNPredecoder(10, 8, 4, 1)
    # The model is held exclusively for the whole call, from its conversion on.
    seen = Reenter(2, lambda: m.forward(vd.DetectorGraph([[0]], [0])))
    t.train(m, seen, 1)
    assert seen.text == "Already mutably borrowed"
    seen = Reenter(2, lambda: t.train(m, 1, 1))
    t.train_bp(m, 1, 1, seen)
    assert seen.text == "Already borrowed"


def test_docstrings():
    assert vd.GNNTrainer.__doc__.strip() and "\n" not in vd.GNNTrainer.__doc__.strip()
    assert vd.GNNTrainer.train.__doc__ == (
        "Entraîne un GNNPredecoder et retourne la loss finale.\n\nArgs:\n"
        "    gnn: GNNPredecoder à entraîner (modifié en place)\n"
        "    n_samples: nombre d'exemples de training à générer\n"
        "    n_epochs: nombre d'epochs d'entraînement\n\nReturns:\n    Loss MSE moyenne sur le dernier epoch.")
    assert vd.GNNTrainer.train_bp.__doc__.splitlines()[0] == (
        "Entraîne un GNNPredecoder avec cibles marginales BP et retourne la loss finale.")
    assert "    max_bp_iter: nombre d'itérations BP pour les marginales (défaut: 20)" in vd.GNNTrainer.train_bp.__doc__
    assert vd.GNNTrainer.generate_dataset.__doc__ == "Génère un dataset de training et retourne la taille."
    assert vd.GNNTrainer.train_bp.__text_signature__ == "($self, gnn, n_samples, n_epochs, max_bp_iter)"
