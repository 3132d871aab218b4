"""HybridDecoder: valid corrections from the three decodes, the network's overrides and the
heuristic's costs, batches against single decodes with the lock released, errors, training,
weight files shared with GNNPredecoder, and access."""
import threading

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from interrupts import interrupt
from planar import rotated_planar
from test_gnn_predecoder import params_of


def parity(checks, n, corr):
    h = np.zeros((len(checks), n), np.uint8)
    for i, c in enumerate(checks):
        for q in c:
            h[i, q] ^= 1
    return np.ascontiguousarray((h.astype(np.int64) @ np.asarray(corr, np.int64).T % 2).astype(np.uint8).T)


def syndromes(checks, n, shots, p, seed):
    err = (np.random.default_rng(seed).random((shots, n)) < p).astype(np.uint8)
    return parity(checks, n, err)


@pytest.mark.parametrize("d", [3, 5])
def test_decodes_reproduce_the_syndrome(d):
    checks, pos, n = rotated_planar(d)
    h = vd.HybridDecoder(checks, n, pos, [True] * len(checks), None, 16, 2)
    h.train_bp(8, 2, 0.05, 10)
    syn = syndromes(checks, n, 40, 0.06, seed=d)
    for method in (h.decode_hybrid, h.decode_standard, h.decode_heuristic):
        corr = np.array([method(s) for s in syn])
        assert corr.shape == (40, n) and corr.dtype == np.uint8
        np.testing.assert_array_equal(parity(checks, n, corr), syn)
    np.testing.assert_array_equal(h.batch_decode_hybrid(syn), np.array([h.decode_hybrid(s) for s in syn]))
    np.testing.assert_array_equal(h.batch_decode_standard(syn), np.array([h.decode_standard(s) for s in syn]))
    # The standard decode is the matcher's own.
    sparse = vd.SparseBlossomDecoder(checks, n)
    np.testing.assert_array_equal(h.batch_decode_standard(syn), np.array([sparse.decode(s) for s in syn]))


def u8(*bits):
    return np.array(bits, np.uint8)


def test_network_weights_steer_the_matching(tmp_path):
    # A ring of six checks, defects on checks 0 and 2: the short path through qubits 1 and 2 or the
    # long one through qubits 3, 4, 5 and 0.  A readout that passes edge feature 0 (the base
    # weight) through makes the short edges weigh 0.01 (cost 100000) and the long ones ~5.4.
    checks = [[i, (i + 1) % 6] for i in range(6)]
    base = [10.0, 0.0, 0.0, 10.0, 10.0, 10.0]
    h = vd.HybridDecoder(checks, None, None, None, base, 4, 1)
    syn = u8(1, 0, 1, 0, 0, 0)
    assert h.decode_hybrid(syn).tolist() == h.decode_standard(syn).tolist() == [0, 1, 1, 0, 0, 0]
    p = params_of(vd.GNNPredecoder(10, 8, 4, 1), tmp_path)
    p["edge_readout.w1"][:] = 0
    p["edge_readout.w1"][0, 2 * 4] = 1.0
    p["edge_readout.w2"][:] = 0
    p["edge_readout.w2"][0, 0] = 1.0
    p["edge_readout.b2"][:] = -4.6
    from safetensors.numpy import save_file
    save_file({k: v.astype(np.float64) for k, v in p.items()}, str(tmp_path / "w"))
    h.load_weights(str(tmp_path / "w"))
    assert h.decode_hybrid(syn).tolist() == [1, 0, 0, 1, 1, 1]
    assert h.decode_standard(syn).tolist() == [0, 1, 1, 0, 0, 0]
    np.testing.assert_array_equal(h.batch_decode_hybrid(np.array([syn, syn])), [[1, 0, 0, 1, 1, 1]] * 2)


def test_heuristic_costs():
    # One defect next to the middle qubit 1 makes it cost 333 instead of 1000.
    checks = [[0, 1], [1, 2], [2, 3]]
    h = vd.HybridDecoder(checks)
    assert h.decode_heuristic(u8(1, 0, 0)).tolist() == [1, 0, 0, 0]
    assert h.decode_heuristic(u8(1, 1, 0)).tolist() == [0, 1, 0, 0]
    assert h.decode_heuristic(u8(2, 0, 0)).tolist() == [0, 0, 0, 0]  # 2 is no defect


def test_training_changes_hybrid_but_not_standard(tmp_path):
    checks, pos, n = rotated_planar(5)
    h = vd.HybridDecoder(checks, n, gnn_hidden_size=16, gnn_n_layers=2)
    syn = syndromes(checks, n, 30, 0.08, seed=1)
    std_before, hyb_before = h.batch_decode_standard(syn), h.batch_decode_hybrid(syn)
    w_before = vd.GNNPredecoder(10, 8, 16, 2).forward(vd.DetectorGraph(checks, syn[0], n_qubits=n))
    loss = h.train(20, 3, 0.08)
    assert loss > 0
    np.testing.assert_array_equal(h.batch_decode_standard(syn), std_before)
    # The network the hybrid decode uses has changed.
    g = vd.GNNPredecoder(10, 8, 16, 2)
    h.save_weights(str(tmp_path / "w"))
    g.load_weights(str(tmp_path / "w"))
    assert g.forward(vd.DetectorGraph(checks, syn[0], n_qubits=n)) != w_before
    assert h.batch_decode_hybrid(syn).shape == hyb_before.shape


@pytest.mark.parametrize("call,method", [(lambda h: h.train(6, 2**40, 0.1), "train"),
                                         (lambda h: h.train_bp(6, 2**40, 0.1, 5), "train_bp")])
def test_a_raising_signal_handler_stops_training_and_leaves_the_network(tmp_path, call, method):
    checks, _, n = rotated_planar(3)
    h = vd.HybridDecoder(checks, n, gnn_hidden_size=8, gnn_n_layers=2)
    h.save_weights(str(tmp_path / "before"))
    interrupt(lambda: call(h), method)
    h.save_weights(str(tmp_path / "after"))
    assert (tmp_path / "after").read_bytes() == (tmp_path / "before").read_bytes()


def test_training_is_the_trainers(tmp_path):
    checks, _, n = rotated_planar(3)
    h = vd.HybridDecoder(checks, n, gnn_hidden_size=8, gnn_n_layers=2)
    g = vd.GNNPredecoder(10, 8, 8, 2)
    assert h.train(6, 2, 0.1) == vd.GNNTrainer(checks, n, 0.1).train(g, 6, 2)
    assert h.train_bp(6, 2, 0.1, 8) == vd.GNNTrainer(checks, n, 0.1).train_bp(g, 6, 2, 8)
    h.save_weights(str(tmp_path / "h"))
    # Weight files interchange both ways with a GNNPredecoder of the same sizes.
    other = vd.HybridDecoder(checks, n, gnn_hidden_size=8, gnn_n_layers=2)
    other.load_weights(str(tmp_path / "h"))
    g.save_weights(str(tmp_path / "g"))
    assert (tmp_path / "g").read_bytes() == (tmp_path / "h").read_bytes()
    with pytest.raises(RuntimeError, match=r"Shape mismatch for 'layers.0.w_message': expected \[64, 18\]"):
        vd.HybridDecoder(checks, n).load_weights(str(tmp_path / "h"))


@pytest.mark.parametrize("kwargs,n_qubits,edges", [
    (dict(check_to_qubits=[[0, 1], [1, 2]]), 3, 1),
    (dict(check_to_qubits=[]), 1, 0),
    (dict(check_to_qubits=[[], []]), 1, 0),
    (dict(check_to_qubits=[[0, 1], [1, 5]], n_qubits=3), 3, 1),
])
def test_edge_cases(kwargs, n_qubits, edges):
    h = vd.HybridDecoder(**kwargs)
    m = len(kwargs["check_to_qubits"])
    assert (h.n_qubits, h.n_checks) == (n_qubits, m)
    zero = np.zeros(m, np.uint8)
    for method in (h.decode_hybrid, h.decode_standard, h.decode_heuristic):
        assert method(zero).tolist() == [0] * n_qubits
    assert h.batch_decode_hybrid(np.zeros((0, m), np.uint8)).shape == (0, n_qubits)
    assert h.batch_decode_standard(np.zeros((2, m), np.uint8)).tolist() == [[0] * n_qubits] * 2


def test_zero_layers_refuse_only_the_network_decode():
    h = vd.HybridDecoder([[0, 1], [1, 2]], gnn_hidden_size=16, gnn_n_layers=0)
    with pytest.raises(ValueError, match="readout"):
        h.decode_hybrid(u8(1, 0))
    # The refusal inside a batch that released the lock comes back as itself; the object stays usable.
    with pytest.raises(ValueError, match="readout"):
        h.batch_decode_hybrid(np.zeros((3, 2), np.uint8))
    assert h.decode_standard(u8(1, 0)).tolist() == [1, 0, 0]
    assert h.decode_heuristic(u8(1, 0)).tolist() == [1, 0, 0]
    assert h.n_qubits == 3


@pytest.mark.parametrize("method,arg,kind,text", [
    ("decode_hybrid", np.zeros(3, np.uint8), ValueError, "Syndrome length 3 != n_checks 2"),
    ("decode_standard", np.zeros(1, np.uint8), ValueError, "Syndrome length 1 != n_checks 2"),
    ("decode_heuristic", np.zeros(4, np.uint8), ValueError, "Syndrome length 4 != n_checks 2"),
    ("decode_hybrid", np.zeros(4, np.uint8)[::2], ValueError,
     "Invalid syndrome: The given array is not contiguous or is misaligned."),
    ("decode_hybrid", np.zeros(2, np.int64), TypeError, "type mismatch"),
    ("decode_hybrid", [0, 1], TypeError, "cannot be converted"),
    ("batch_decode_hybrid", np.zeros(2, np.uint8), ValueError, "Expected shape (batch, 2), got [2]"),
    ("batch_decode_standard", np.zeros((3, 3), np.uint8), ValueError, "Expected shape (batch, 2), got [3, 3]"),
    ("batch_decode_standard", np.zeros((), np.uint8), ValueError, "Expected shape (batch, 2), got []"),
    ("batch_decode_hybrid", np.zeros((3, 2), np.uint8, order="F"), ValueError,
     "Invalid syndromes: The given array is not contiguous or is misaligned."),
    ("batch_decode_hybrid", np.zeros((3, 2), np.float64), TypeError, "type mismatch"),
])
def test_argument_errors(method, arg, kind, text):
    h = vd.HybridDecoder([[0, 1], [1, 2]])
    with pytest.raises(kind) as e:
        getattr(h, method)(arg)
    assert text in str(e.value)
    assert h.decode_hybrid(u8(1, 0)).tolist() == [1, 0, 0]


def test_constructor_checks():
    with pytest.raises(ValueError, match="^check_positions has 1 entries but there are 2 checks$"):
        vd.HybridDecoder([[0, 1], [1, 2]], check_positions=[(0.0, 0.0)])
    with pytest.raises(ValueError, match="^check_types has 0 entries but there are 2 checks$"):
        vd.HybridDecoder([[0, 1], [1, 2]], check_types=[])
    with pytest.raises(TypeError) as e:
        vd.HybridDecoder([[0, 1]], check_types="ab")
    assert "while processing 'check_types'" in e.value.__notes__
    with pytest.raises(MemoryError):
        vd.HybridDecoder([[0, 1]], n_qubits=2**62)
    with pytest.raises(MemoryError):
        vd.HybridDecoder([[0, 1]], gnn_hidden_size=2**40)


def test_docstrings():
    assert vd.HybridDecoder.train.__doc__.splitlines() == [
        "Entraîne le GNN interne avec un générateur de dataset intégré.", "", "Args:",
        "    n_samples: nombre d'exemples de training à générer", "    n_epochs: nombre d'epochs d'entraînement",
        "    error_rate: taux d'erreur pour la génération de syndromes (défaut: 0.1)", "", "Returns:",
        "    Loss MSE moyenne sur le dernier epoch."]
    lines = vd.HybridDecoder.train_bp.__doc__.splitlines()
    assert lines[0] == "Entraîne le GNN avec des cibles marginales BP (Belief Propagation)."
    assert lines[6] == "    max_bp_iter: nombre d'itérations BP (défaut: 20)"
    assert vd.HybridDecoder.batch_decode_hybrid.__text_signature__ == "($self, syndromes)"


def run_against_batch(h, syn, action):
    """Runs `action` on another thread while batches of h run here, until it reports an error."""
    seen, stop = [], threading.Event()

    def other():
        while not stop.is_set() and not seen:
            try:
                action()
            except (RuntimeError, vd.InternalFailure) as e:
                seen.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    try:
        for _ in range(200):
            h.batch_decode_hybrid(syn)
            if seen:
                break
    finally:
        stop.set()
        t.join()
    return seen


def test_batch_releases_the_lock_and_holds_the_object(tmp_path):
    checks, pos, n = rotated_planar(5)
    h = vd.HybridDecoder(checks, n, gnn_hidden_size=8, gnn_n_layers=1)
    syn = syndromes(checks, n, 300, 0.05, seed=3)
    writer = vd.UnionFindDecoder([[0, 1]])
    overlapping = syn.reshape(-1)[:2]
    assert run_against_batch(h, syn, lambda: writer.decode_into(u8(0), overlapping)) == [
        "The given array is already borrowed"]
    assert run_against_batch(h, syn, lambda: h.save_weights(str(tmp_path / "w"))) == ["Already mutably borrowed"]
    assert run_against_batch(h, syn, lambda: h.decode_standard(syn[0])) == ["Already borrowed"]


def test_default_network_and_graph(tmp_path):
    h = vd.HybridDecoder([[0, 1], [1, 2]])
    h.save_weights(str(tmp_path / "w"))
    from safetensors.numpy import load_file
    shapes = {k: v.shape for k, v in load_file(str(tmp_path / "w")).items()}
    assert len(shapes) == 16 and shapes["layers.0.w_message"] == (64, 18) and shapes["layers.2.w_update"] == (64, 128)
    # The same file as a GNNPredecoder of the default sizes: the initial networks are equal.
    vd.GNNPredecoder(10, 8, 64, 3).save_weights(str(tmp_path / "g"))
    assert (tmp_path / "w").read_bytes() == (tmp_path / "g").read_bytes()
