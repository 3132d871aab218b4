"""The module body: registration order, kinds, text signatures, docstrings."""
import inspect
import subprocess
import sys
import textwrap

import pytest

import velmor_decoder_v3 as vd

# name, kind, text signature (None for __version__)
REGISTRATION = [
    ("__version__", "str", None),
    ("UnionFindDecoder", "class", "(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)"),
    ("FastUnionFindDecoder", "class", "(check_to_qubits, n_qubits=None, hyperedge_policy=None, edge_weights=None)"),
    ("BlossomDecoder", "class", "(check_to_qubits, n_qubits, edge_weights)"),
    ("SparseBlossomDecoder", "class", "(check_to_qubits, n_qubits=None, edge_weights=None)"),
    ("BPOSDDecoder", "class", "(check_to_qubits, n_qubits, error_rate, bp_method=None, osd_order=None)"),
    ("HybridCascadeDecoder", "class",
     "(check_to_qubits, n_qubits=None, edge_weights=None, max_accept_weight=None, escalation=None, error_rate=None)"),
    ("HybridDecoder", "class",
     "(check_to_qubits, n_qubits=None, check_positions=None, check_types=None, base_weights=None, "
     "gnn_hidden_size=None, gnn_n_layers=None)"),
    ("SlidingWindowDecoder", "class",
     "(check_to_qubits, n_qubits=None, window_size=10, decay_factor=0.8, check_types=None, p_data=None, p_meas=None)"),
    ("StreamingDecoder", "class",
     "(check_to_qubits, n_qubits=None, history_size=None, check_types=None, p_data=None, p_meas=None)"),
    ("SpaceTimeDecoder", "class", "(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)"),
    ("LookupTableDecoder", "class", "(check_to_qubits, n_qubits)"),
    ("NeuralPredecoder", "class", "(n_input, n_output, n_hidden1, n_hidden2)"),
    ("AutoDecoder", "class",
     "(check_to_qubits, n_qubits=None, distance=5, noise_rate=0.01, batch_size=1, is_qldpc=False)"),
    ("TwoStageDecoder", "class",
     '(check_to_qubits, check_types, n_qubits=None, x_decoder="blossom", z_decoder="blossom")'),
    ("AmbiguityClusterDecoder", "class",
     "(check_to_qubits, n_qubits=None, error_rate=0.05, ambig_threshold=0.5, max_cluster_size=12)"),
    ("BatchDecoder", "class", "(check_to_qubits, n_qubits=None, edge_weights=None)"),
    ("CPUBatchDecoder", "class", "(check_to_qubits, n_qubits=None, edge_weights=None)"),
    ("DetectorGraph", "class",
     "(check_to_qubits, syndrome, check_positions=None, check_types=None, base_weights=None, n_qubits=None)"),
    ("GNNPredecoder", "class", "(node_feat_dim, edge_feat_dim, hidden_size, n_layers)"),
    ("GNNTrainer", "class", "(check_to_qubits, n_qubits, error_rate)"),
    ("BenchmarkSuite", "class", "(check_to_qubits, n_qubits, n_samples, seed, phys_error=None)"),
    ("LERBenchmark", "class", "()"),
    ("py_check_to_edges", "function", "(check_to_qubits)"),
    ("py_generate_parity_check_matrix", "function", "(check_to_qubits, n_qubits=None)"),
    ("py_generate_ring_code_checks", "function", "(distance)"),
    ("py_generate_surface_code_checks", "function", "(distance)"),
    ("py_generate_toy_code_checks", "function", "(distance)"),
    ("py_generate_repetition_code_checks", "function", "(distance)"),
    ("py_compute_detector_differences", "function", "(history)"),
    ("py_generate_space_time_surface_code_checks", "function", "(distance, rounds)"),
    ("py_generate_triangular_color_code_4_8_8_checks", "function", "(distance)"),
    ("py_generate_biconnected_qldpc_checks", "function", "(n_qubits, degree)"),
    ("py_estimate_distance", "function", "(check_to_qubits, n_qubits=None)"),
    ("syndrome_buffer_geometry", "function", "(arr)"),
    ("aligned_syndrome_buffer", "function", "(shots, n_checks)"),
    ("py_record_shots", "function", "(count)"),
    ("py_get_accumulated_shots", "function", "()"),
    ("py_flush_usage", "function", "(customer_id=None, api_key=None)"),
    ("start_metrics_server", "function", '(addr="127.0.0.1:9090")'),
    ("get_latency_quantiles", "function", "()"),
    ("run_mcp_server", "function", "()"),
    ("CUDABatchDecoder", "class", "(check_to_qubits, n_qubits=None, edge_weights=None)"),
    ("CUDABpOsdDecoder", "class", "(check_to_qubits, n_qubits, error_rate)"),
    ("cuda_is_available", "function", "()"),
]
ROWS = {name: (kind, sig) for name, kind, sig in REGISTRATION}
REGISTERED = [row for row in REGISTRATION if row[0] in vd.__all__]


def test_all_follows_registration_order():
    names = [name for name, _, _ in REGISTRATION]
    assert vd.__all__[0] == "__version__"
    assert all(n in ROWS for n in vd.__all__), "unknown names registered"
    assert vd.__all__ == [n for n in names if n in vd.__all__]
    assert len(set(vd.__all__)) == len(vd.__all__)


def test_module_attributes():
    assert vd.__version__ == "1.0.0"
    assert vd.__doc__ == ""
    # The internal-failure exception is reachable but is no part of __all__.
    assert issubclass(vd.InternalFailure, BaseException)
    assert not issubclass(vd.InternalFailure, Exception)


@pytest.mark.parametrize("name,kind,sig", REGISTERED[1:], ids=[r[0] for r in REGISTERED[1:]])
def test_registration_row(name, kind, sig):
    obj = getattr(vd, name)
    assert obj.__text_signature__ == sig
    inspect.signature(obj)  # parses
    if kind == "class":
        assert isinstance(obj, type)
        assert obj.__module__ == "builtins"
        assert obj.__name__ == obj.__qualname__ == name
        # The signature line is taken off: only SpaceTimeDecoder and GNNTrainer document more.
        if name in ("SpaceTimeDecoder", "GNNTrainer"):
            assert obj.__doc__ and "\n--\n" not in obj.__doc__
        else:
            assert obj.__doc__ == ""
        with pytest.raises(TypeError):
            type("Sub", (obj,), {})
    else:
        assert callable(obj) and not isinstance(obj, type)
        assert obj.__name__ == name
        assert obj.__module__ == "velmor_decoder_v3"
        assert "\n--\n" not in (obj.__doc__ or "")  # the signature line was taken off


def test_import_starts_no_thread_and_reuses_types():
    code = textwrap.dedent(
        """
        import threading, sys
        before = threading.active_count()
        import velmor_decoder_v3 as a
        import os
        tasks = len(os.listdir('/proc/self/task'))
        assert threading.active_count() == before, 'python thread started'
        classes = {n: getattr(a, n) for n in a.__all__ if isinstance(getattr(a, n), type)}
        del sys.modules['velmor_decoder_v3']
        import velmor_decoder_v3 as b
        assert b is not a
        assert all(getattr(b, n) is t for n, t in classes.items()), 'types rebuilt'
        print(tasks)
        """
    )
    baseline = subprocess.run([sys.executable, "-c", "import numpy, os; print(len(os.listdir('/proc/self/task')))"],
                              capture_output=True, text=True, check=True)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout.split()[-1]) == int(baseline.stdout.split()[-1])
