"""The decoding tools through the official MCP client over stdio."""
import numpy as np

from mcp_session import run_calls

REPETITION = [[0, 1], [1, 2], [2, 3], [3, 4]]  # 5 qubits
SYNDROME = [0, 1, 1, 0]                        # one flip on qubit 2
HYPEREDGE = [[0, 1], [0, 2], [0, 3]]           # qubit 0 in three checks


def syndrome_of(checks, correction):
    return [sum(correction[q] for q in c) % 2 for c in checks]


CACHED_FAMILIES = [
    ("unionfind", "UnionFind", 4), ("fastunionfind", "FastUnionFind", 4), ("blossom", "Blossom", 2),
    ("sparseblossom", "SparseBlossom", 2), ("bposd", "BPOSD", 1), ("beliefmatching", "BPOSD", 1),
    ("lookuptable", "LookupTable", 5), ("gnnpredecoder", "UnionFind", 4), ("cascade", "Cascade", 3),
    ("hybrid", "Hybrid", 3), ("auto", "Auto", 5),
]
PER_REQUEST_FAMILIES = [("streaming", "Streaming", 5), ("slidingwindow", "SlidingWindow", 5)]


def test_decode_syndrome_every_family_cold_then_cached():
    calls = []
    for family, _, _ in CACHED_FAMILIES + PER_REQUEST_FAMILIES:
        args = {"check_to_qubits": REPETITION, "syndrome": SYNDROME, "decoder_type": family}
        calls += [("decode_syndrome", args), ("decode_syndrome", args)]
    results = run_calls(calls)
    for k, (family, name, tier) in enumerate(CACHED_FAMILIES + PER_REQUEST_FAMILIES):
        first, second = results[2 * k], results[2 * k + 1]
        assert isinstance(first, dict), (family, first)
        assert first["decoder_used"] == name and first["backend_tier"] == tier, family
        assert first["cache_hit"] is False
        assert second["cache_hit"] is (family not in ("streaming", "slidingwindow")), family
        assert second["correction"] == first["correction"]
        assert first["n_qubits"] == 5 and first["n_checks"] == 4 and first["n_defects"] == 2
        assert first["correction_weight"] == sum(first["correction"])
        assert isinstance(first["elapsed_ms"], float)
        if first["faithful"]:
            assert syndrome_of(REPETITION, first["correction"]) == SYNDROME
        assert sorted(first) == ["backend_tier", "cache_hit", "correction", "correction_weight", "decoder_used",
                                 "elapsed_ms", "faithful", "n_checks", "n_defects", "n_qubits"]
    assert results[0]["correction"] == [0, 0, 1, 0, 0]


def test_hyperedge_blossom_and_batch_tools():
    flat = [0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0]  # three shots
    batch_families = [("blossom", "Blossom"), ("unionfind", "BatchDecoder"), ("fastunionfind", "BatchDecoder"),
                      ("sparseblossom", "SparseBlossom"), ("bposd", "BPOSD"), ("beliefmatching", "BPOSD"),
                      ("lookuptable", "LookupTable"), ("cascade", "Cascade")]
    calls = [
        ("decode_hyperedge", {"check_to_qubits": HYPEREDGE, "syndrome": [1, 1, 1]}),
        ("decode_syndrome_blossom", {"check_to_qubits": REPETITION, "syndrome": SYNDROME}),
        ("decode_syndrome_cascade", {"check_to_qubits": REPETITION, "syndrome": SYNDROME}),
        ("decode_syndrome_cascade", {"check_to_qubits": REPETITION, "syndrome": SYNDROME, "max_accept_weight": 0}),
        ("decode_syndrome_cascade", {"check_to_qubits": REPETITION, "syndrome": SYNDROME, "max_accept_weight": -1}),
        ("batch_decode_blossom", {"check_to_qubits": REPETITION, "syndromes_flat": flat, "batch_size": 3}),
        ("batch_decode_blossom", {"check_to_qubits": REPETITION, "syndromes_flat": [0, 2, 0, 0], "batch_size": 1}),
    ] + [("batch_decode", {"check_to_qubits": REPETITION, "syndromes_flat": flat, "batch_size": 3,
                           "decoder_type": f}) for f, _ in batch_families]
    results = run_calls(calls)
    hyper, blossom, cascade, strict, ignored, batch_blossom, non_binary = results[:7]
    assert hyper["decoder_used"] == "BPOSD" and hyper["backend_tier"] == 1 and hyper["faithful"]
    assert syndrome_of(HYPEREDGE, hyper["correction"]) == [1, 1, 1]
    assert blossom["decoder_used"] == "Blossom" and blossom["cache_hit"] is False
    assert blossom["correction"] == [0, 0, 1, 0, 0] and blossom["faithful"]
    # A new cascade per call: its counters cover this one decode.
    assert cascade["decoder_used"] == "HybridCascade" and cascade["backend_tier"] == 3
    assert cascade["cache_hit"] is False and cascade["faithful"]
    assert (cascade["prefilter_hits"], cascade["escalations"]) == (1, 0)
    assert (strict["prefilter_hits"], strict["escalations"]) == (0, 1)  # weight 1 > limit 0
    assert (ignored["prefilter_hits"], ignored["escalations"]) == (1, 0)
    assert strict["correction"] == cascade["correction"] == [0, 0, 1, 0, 0]
    assert batch_blossom["corrections_flat"][:5] == [0, 0, 1, 0, 0] and batch_blossom["faithful"]
    assert "n_defects_total" not in batch_blossom
    assert non_binary["batch_size"] == 1  # bytes above 1 go to the blossom decoder as they are
    for (family, name), r in zip(batch_families, results[7:]):
        assert isinstance(r, dict), (family, r)
        assert r["decoder_used"] == name and r["batch_size"] == 3 and r["n_qubits"] == 5
        assert r["n_defects_total"] == 3 and r["faithful"], family
        rows = np.array(r["corrections_flat"]).reshape(3, 5)
        for shot, row in enumerate(rows):
            assert syndrome_of(REPETITION, row.tolist()) == flat[4 * shot:4 * shot + 4]


def test_argument_errors_come_back_with_their_texts():
    big = {"check_to_qubits": [[0]], "n_qubits": 1000000, "syndromes_flat": [0] * 1000, "batch_size": 1000}
    cases = [
        ("decode_syndrome", {"syndrome": [0]}, -32602, "decode_syndrome: missing check_to_qubits"),
        ("decode_syndrome", {"check_to_qubits": REPETITION, "syndrome": [0, 1]}, -32602,
         "Invalid params: syndrome length 2 != n_checks 4"),
        ("decode_syndrome", {"check_to_qubits": REPETITION, "syndrome": [0, 3, 2, 0]}, -32602,
         "Invalid params: syndrome must be binary (0/1) \u2014 decode_syndrome: found value 3"),
        ("decode_syndrome", {"check_to_qubits": REPETITION, "syndrome": SYNDROME, "decoder_type": "fast-uf"}, -32602,
         "Invalid params: Unknown decoder_type 'fast-uf'. Valid: [\"unionfind\", \"fastunionfind\", \"blossom\", "
         "\"sparseblossom\", \"bposd\", \"cascade\", \"hybrid\", \"lookuptable\", \"slidingwindow\", \"streaming\", "
         "\"auto\", \"batchdecoder\", \"cpubatchdecoder\", \"cudabatchdecoder\", \"openclbatchdecoder\", "
         "\"neuralpredecoder\", \"gnnpredecoder\", \"beliefmatching\"]"),
        ("decode_hyperedge", {"check_to_qubits": HYPEREDGE, "syndrome": [1, 1, 1], "bp_method": "MIN_SUM"}, -32602,
         "Invalid params: Unknown bp_method 'MIN_SUM'. Valid: [\"exact\", \"min_sum\"]"),
        ("decode_syndrome", {"check_to_qubits": HYPEREDGE, "syndrome": [1, 1, 1]}, -32602,
         "Invalid params: UnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 checks). "
         "Use Blossom, BeliefMatching, or BPOSD instead."),
        ("batch_decode", {"check_to_qubits": REPETITION, "syndromes_flat": [0] * 4, "batch_size": 0}, -32602,
         "batch_decode: batch_size must be in 1..=1000000"),
        ("batch_decode", {"check_to_qubits": [[0, 1], [1, 2]], "syndromes_flat": [0] * 5, "batch_size": 3}, -32602,
         "Invalid params: syndromes_flat length 5 != batch_size 3 * n_checks 2"),
        ("batch_decode", {"check_to_qubits": REPETITION, "syndromes_flat": [0, 2, 0, 0], "batch_size": 1}, -32602,
         "Invalid params: syndromes_flat must be binary (0/1) \u2014 found value 2"),
        ("batch_decode", {"check_to_qubits": REPETITION, "syndromes_flat": SYNDROME, "batch_size": 1,
                          "decoder_type": "hybrid"}, -32602,
         "batch_decode is not supported for decoder_type 'hybrid'. Supported batch decoder types are: unionfind, "
         "fastunionfind, blossom, sparseblossom, bposd, beliefmatching, cascade, lookuptable."),
        ("batch_decode", dict(big, decoder_type="unionfind"), -32602,
         "Invalid params: batch_size * n_qubits too large (1000000000 > 33554432)"),
        ("batch_decode_blossom", big, -32602, "Invalid params: batch_size * n_qubits too large (1000000000 > 33554432)"),
        ("Decode_Syndrome", {}, -32601, "Unknown tool: Decode_Syndrome"),
    ]
    results = run_calls([(name, args) for name, args, _, _ in cases])
    for (name, _, code, message), got in zip(cases, results):
        assert got == (code, message), name
