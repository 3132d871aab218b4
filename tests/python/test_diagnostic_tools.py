"""The seven tools that decode nothing handed in, through the official MCP client over stdio."""
import json
import math
import os

import pytest

import velmor_decoder_v3 as vd
from mcp_session import run_calls

REPETITION = [[0, 1], [1, 2], [2, 3], [3, 4]]
SYNDROME = [0, 1, 1, 0]
GRAPHLIKE = "Graphlike code optimized for selected distance and priority"
MATRIX = "Hyperedge/qLDPC code requires matrix-based BP-OSD"
REPORT_KEYS = sorted(["version", "decoder_type", "n_samples", "phys_error", "n_defects_mean", "latency_mean_us",
                      "latency_p50_us", "latency_p99_us", "latency_min_us", "latency_max_us", "throughput",
                      "n_unfaithful", "unfaithful_rate", "unfaithful_rate_wilson95", "timestamp"])


def test_benchmark_decoder_reports_like_the_python_class():
    results = run_calls([
        ("benchmark_decoder", {"check_to_qubits": REPETITION, "n_samples": 50, "seed": 9, "phys_error": 0.2}),
        ("benchmark_decoder", {"check_to_qubits": REPETITION, "n_samples": 30, "seed": -1, "phys_error": 1,
                               "decoder_type": "SparseBlossom"}),
        ("benchmark_decoder", {"check_to_qubits": REPETITION, "decoder_type": "cascade"}),
        ("benchmark_decoder", {"check_to_qubits": [[i, i + 1] for i in range(2000)], "n_samples": 1000000}),
        ("benchmark_decoder", {"check_to_qubits": [[0, 1], [0, 2], [0, 3]], "decoder_type": "unionfind"}),
    ])
    first, sparse, cascade, too_big, refused = results
    assert list(first) == REPORT_KEYS  # a tool object prints its keys sorted
    same = json.loads(vd.BenchmarkSuite(REPETITION, None, 50, 9, 0.2).run())
    assert first["n_defects_mean"] == same["n_defects_mean"]
    assert (first["decoder_type"], first["n_samples"], first["phys_error"]) == ("Blossom", 50, 0.2)
    assert first["n_unfaithful"] == 0
    assert (sparse["decoder_type"], sparse["phys_error"]) == ("SparseBlossom", 1.0)
    assert sparse["n_defects_mean"] == json.loads(vd.BenchmarkSuite(REPETITION, None, 30, 42, 1.0).run())["n_defects_mean"]
    assert (cascade["decoder_type"], cascade["n_samples"]) == ("HybridCascade", 1000)
    assert too_big == (-32602, "benchmark_decoder: n_samples * n_checks too large (2000000000 > 1073741824)")
    assert refused[0] == -32602 and refused[1].startswith("UnionFindDecoder / FastUnionFindDecoder only support")


def test_info_health_cache_env_and_advice():
    env = dict(os.environ, STRIPE_SECRET_KEY="sk_test_secret_value", VELMOR_DEBUG="")
    env.pop("VELMOR_SILENT", None)
    env.pop("VELMOR_BLOSSOM_K_MULT", None)
    decode = ("decode_syndrome", {"check_to_qubits": REPETITION, "syndrome": SYNDROME})
    results = run_calls([
        ("get_decoder_info", {}),
        ("get_decoder_info", {"anything": [1]}),
        ("get_backend_health", {}),
        ("clear_decoder_cache", {}),
        decode,
        ("clear_decoder_cache", {}),
        decode,
        ("get_server_env", {}),
        ("recommend_decoder", {}),
        ("recommend_decoder", {"code_family": "HyperEdge-rich", "priority": "latency"}),
        ("recommend_decoder", {"priority": "Latency"}),
        ("recommend_decoder", {"priority": "speed", "distance": 9}),
        ("recommend_decoder", {"distance": 6}),
    ], env=env)
    info, info_again, health, cleared_empty, cold, cleared, after_clear, server_env = results[:8]
    assert info == info_again
    assert info["version"] == "1.0.0"
    assert info["decoder_types"] == ["UnionFind", "FastUnionFind", "Blossom", "SparseBlossom", "SlidingWindow",
                                     "Streaming", "LookupTable", "BPOSD", "NeuralPredecoder", "GNNPredecoder",
                                     "HybridDecoder", "HybridCascade", "AutoDecoder"]
    assert len(info["capabilities"]) == 11 and info["capabilities"][-1] == "stripe_metered_billing"

    assert health["status"] == "healthy" and health["active_tier"] == 6  # no GPU here
    tiers = health["tiers"]
    assert [t["tier"] for t in tiers] == list(range(1, 8))
    assert tiers[0] == {"tier": 1, "name": "CUDA_BPOSD", "available": False, "probed": True}
    assert tiers[6] == {"tier": 7, "name": "PURE_PYTHON_FALLBACK", "available": True}
    for t in tiers[3:6]:
        assert t["warmup_latency_us"] is None or (isinstance(t["warmup_latency_us"], float)
                                                  and math.isfinite(t["warmup_latency_us"]))

    assert cleared_empty == {"cleared": True, "entries_cleared": 0,
                             "message": "Decoder factory cache successfully cleared."}
    assert cold["cache_hit"] is False
    assert cleared["entries_cleared"] == 1
    assert after_clear["cache_hit"] is False and after_clear["correction"] == cold["correction"]

    assert server_env == {"VELMOR_SILENT": "0", "VELMOR_DEBUG": "", "VELMOR_BLOSSOM_K_MULT": "2.0",
                          "LIBRARY_VERSION": "1.0.0"}
    assert "sk_test" not in json.dumps(results)

    default, hyper, capital, speed, six = results[8:]
    assert default == {"recommended_decoder": "Blossom", "code_family": "surface", "distance": 5,
                       "priority": "accuracy", "reason": GRAPHLIKE}
    assert (hyper["recommended_decoder"], hyper["code_family"], hyper["reason"]) == ("BPOSD", "HyperEdge-rich", MATRIX)
    assert capital["recommended_decoder"] == "Blossom" and capital["priority"] == "Latency"
    assert (speed["recommended_decoder"], speed["distance"]) == ("FastUnionFind", 9)
    assert six["recommended_decoder"] == "SparseBlossom"
    # The advice names families the server accepts back as decoder_type.
    back = run_calls([("decode_syndrome", {"check_to_qubits": REPETITION, "syndrome": SYNDROME,
                                           "decoder_type": r["recommended_decoder"]}) for r in (default, speed, six)])
    assert [b["decoder_used"] for b in back] == ["Blossom", "FastUnionFind", "SparseBlossom"]
