"""Prints a digest of what the decoders and the tool server answer on seeded random inputs:
corrections, counters, and the type and text of every refusal.  Two builds that print the same
digest behave the same on these inputs; timings and timestamps are left out.

    PYTHONPATH=build/release/python .venv/bin/python scripts/behaviour_digest.py [--verbose]
"""
import hashlib
import json
import subprocess
import sys

import numpy as np

import velmor_decoder_v3 as vd

VERBOSE = "--verbose" in sys.argv
TIMED = ("elapsed", "latency", "wall_us", "throughput", "timestamp", "_us", "_ms")


def canonical(value):
    if isinstance(value, np.ndarray):
        return ["ndarray", str(value.dtype), list(value.shape), value.tobytes().hex()]
    if isinstance(value, (list, tuple)):
        return [canonical(v) for v in value]
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in sorted(value.items()) if not any(t in k for t in TIMED)}
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (int, str, bool)) or value is None:
        return value
    return repr(type(value))


class Digest:
    def __init__(self):
        self.h = hashlib.sha256()
        self.n = 0

    def add(self, label, thunk):
        try:
            out = ("ok", canonical(thunk()))
        except BaseException as e:  # noqa: BLE001 - refusals are part of the behaviour
            if isinstance(e, KeyboardInterrupt):
                raise
            out = ("raised", type(e).__name__, str(e))
        text = json.dumps([label, out], sort_keys=True)
        self.h.update(text.encode())
        self.n += 1
        if VERBOSE:
            print(text[:300])


def codes(rng):
    rep = vd.py_generate_repetition_code_checks(7)
    out = [("rep7", rep[0], rep[1]), ("ring6", [[i, (i + 1) % 6] for i in range(6)], 6)]
    d = 5  # planar-style: horizontal and vertical neighbours on a grid of qubits
    planar = [[r * d + c, r * d + c + 1] for r in range(d) for c in range(d - 1)]
    out.append(("grid5", planar, d * d))
    for k in range(2):
        n, m = 14, 8
        checks = [sorted(set(int(q) for q in rng.choice(n, size=3, replace=False))) for _ in range(m)]
        out.append((f"hyper{k}", checks, n))
    return out


def syndromes(rng, n_checks, count=6):
    s = (rng.random((count, n_checks)) < 0.3).astype(np.uint8)
    s[0] = 0
    return s


def decoder_rows(d, rng):
    for name, checks, n in codes(rng):
        m = len(checks)
        syn = syndromes(rng, m)
        bad = [np.zeros(m + 1, np.uint8), np.full(m, 2, np.uint8), [0] * m]
        makers = {
            "UnionFindDecoder": lambda: vd.UnionFindDecoder(checks, n),
            "FastUnionFindDecoder": lambda: vd.FastUnionFindDecoder(checks, n),
            "BlossomDecoder": lambda: vd.BlossomDecoder(checks, n, None),
            "SparseBlossomDecoder": lambda: vd.SparseBlossomDecoder(checks, n),
            "BPOSDDecoder": lambda: vd.BPOSDDecoder(checks, n, 0.05, "exact", 2),
            "BPOSD-minsum": lambda: vd.BPOSDDecoder(checks, n, 0.05, "min_sum", 0),
            "LookupTableDecoder": lambda: vd.LookupTableDecoder(checks, n),
            "AmbiguityClusterDecoder": lambda: vd.AmbiguityClusterDecoder(checks, n),
            "HybridCascadeDecoder": lambda: vd.HybridCascadeDecoder(checks, n),
            "HybridCascade-bposd": lambda: vd.HybridCascadeDecoder(checks, n, escalation="bposd"),
            "AutoDecoder": lambda: vd.AutoDecoder(checks, n, distance=5),
            "AutoDecoder-qldpc": lambda: vd.AutoDecoder(checks, n, is_qldpc=True),
            "BatchDecoder": lambda: vd.BatchDecoder(checks, n),
            "CPUBatchDecoder": lambda: vd.CPUBatchDecoder(checks, n),
            "StreamingDecoder": lambda: vd.StreamingDecoder(checks, n),
            "SlidingWindowDecoder": lambda: vd.SlidingWindowDecoder(checks, n),
            "TwoStageDecoder": lambda: vd.TwoStageDecoder(checks, ["X" if i % 2 else "Z" for i in range(m)], n),
            "HybridDecoder": lambda: vd.HybridDecoder(checks, n),
        }
        for cls, make in makers.items():
            label = f"{name}/{cls}"
            try:
                dec = make()
            except Exception as e:  # noqa: BLE001
                d.add(label + "/build", lambda e=e: (_ for _ in ()).throw(e))
                continue
            for meth in ("decode", "decode_standard", "decode_hybrid", "update"):
                if hasattr(dec, meth):
                    for i, s in enumerate(syn):
                        d.add(f"{label}/{meth}/{i}", lambda: getattr(dec, meth)(s.copy()))
                    for j, b in enumerate(bad):
                        d.add(f"{label}/{meth}/bad{j}", lambda: getattr(dec, meth)(b))
            for meth in ("batch_decode", "decode_batch_flat", "batch_decode_par", "batch_decode_pooled",
                         "batch_decode_standard", "parallel_batch_decode"):
                if hasattr(dec, meth):
                    arg = syn.reshape(-1) if meth == "decode_batch_flat" else syn
                    d.add(f"{label}/{meth}", lambda: getattr(dec, meth)(arg.copy()))
                    d.add(f"{label}/{meth}/bad", lambda: getattr(dec, meth)(np.zeros((2, m + 1), np.uint8)))
            for prop in ("n_checks", "n_qubits", "prefilter_hits", "escalations", "backend_name", "decode_count",
                         "fallback_count", "table_size", "current_round", "is_weighted"):
                if hasattr(dec, prop):
                    d.add(f"{label}/{prop}", lambda: getattr(dec, prop))

    d.add("bad-build", lambda: vd.UnionFindDecoder([[0, 5]], 2))
    d.add("bad-build2", lambda: vd.BlossomDecoder([], None, None))
    d.add("generators", lambda: [vd.py_generate_repetition_code_checks(k) for k in (2, 3, 9)])
    d.add("benchmark", lambda: json.loads(vd.BenchmarkSuite([[0, 1], [1, 2], [2, 3]], 4, 50, 7, 0.1).run()))
    net = vd.GNNPredecoder(10, 8, 16, 2)
    g = vd.DetectorGraph([[0, 1], [1, 2], [2, 3]], [1, 0, 1])
    d.add("gnn-forward", lambda: net.forward(g))
    d.add("gnn-train", lambda: net.train([g], [np.ones(g.n_edges, np.float32)], 3))
    d.add("gnn-forward-after", lambda: net.forward(g))
    d.add("shots", lambda: (vd.py_record_shots(5), vd.py_get_accumulated_shots()))


def tool_rows(d, rng):
    calls = []
    for name, checks, n in codes(rng):
        m = len(checks)
        syn = [int(b) for b in syndromes(rng, m, 1)[0]]
        syn[0] = 1
        for family in ("unionfind", "fastunionfind", "blossom", "sparseblossom", "bposd", "beliefmatching",
                       "cascade", "hybrid", "lookuptable", "slidingwindow", "streaming", "auto", "nope"):
            calls.append(("decode_syndrome", {"check_to_qubits": checks, "syndrome": syn, "decoder_type": family}))
            flat = [int(b) for b in syndromes(rng, m, 3).reshape(-1)]
            calls.append(("batch_decode", {"check_to_qubits": checks, "syndromes_flat": flat, "batch_size": 3,
                                           "decoder_type": family}))
        calls += [("decode_hyperedge", {"check_to_qubits": checks, "syndrome": syn}),
                  ("decode_syndrome_blossom", {"check_to_qubits": checks, "syndrome": syn}),
                  ("decode_syndrome_cascade", {"check_to_qubits": checks, "syndrome": syn}),
                  ("batch_decode_blossom", {"check_to_qubits": checks, "syndromes_flat": syn, "batch_size": 1}),
                  ("decode_syndrome", {"check_to_qubits": checks, "syndrome": syn[:-1]}),
                  ("benchmark_decoder", {"check_to_qubits": checks, "n_samples": 20, "decoder_type": "blossom"})]
    calls += [("get_decoder_info", {}), ("recommend_decoder", {"code_family": "qLDPC"}), ("nope", {}),
              ("decode_syndrome", {"check_to_qubits": [[0, 99999999]], "syndrome": [1]}),
              ("decode_syndrome", None), ("clear_decoder_cache", {})]
    lines = [json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                         "params": {"name": t, "arguments": a}}) for i, (t, a) in enumerate(calls)]
    lines += [json.dumps({"jsonrpc": "2.0", "id": "list", "method": "tools/list"}), "not json", "{}"]
    # One request at a time, so the queue never fills and the cache sees the calls in order.
    proc = subprocess.Popen([sys.executable, "-c", "import velmor_decoder_v3 as v; v.run_mcp_server()"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    replies = []
    for line in lines:
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        replies.append(json.loads(proc.stdout.readline()))
    proc.stdin.close()
    proc.wait(timeout=600)
    for r in replies:
        if "result" in r and "content" in r["result"]:
            r["result"]["content"][0]["text"] = canonical(json.loads(r["result"]["content"][0]["text"]))
        d.add(f"tool/{r['id']}", lambda r=r: r)


def main():
    d = Digest()
    decoder_rows(d, np.random.default_rng(2026))
    tool_rows(d, np.random.default_rng(7))
    print(f"{d.n} answers, digest {d.h.hexdigest()}")


if __name__ == "__main__":
    main()
