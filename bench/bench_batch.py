"""Per-shot time of the union-find batch methods: BatchDecoder (pool, and the caller-owned
output variant), CPUBatchDecoder (pool, pooled, simd, and single decode in a Python loop),
against UnionFindDecoder.batch_decode and FastUnionFindDecoder.batch_decode, on toric-code
vertex checks with random errors.

    PYTHONPATH=build/<dir>/python .venv/bin/python bench/bench_batch.py
"""
import time

import numpy as np

import velmor_decoder_v3 as vd


def toric_vertex_checks(L):
    h = lambda x, y: (y % L) * L + (x % L)
    v = lambda x, y: L * L + (y % L) * L + (x % L)
    return [[h(x, y), h(x - 1, y), v(x, y), v(x, y - 1)] for y in range(L) for x in range(L)]


def syndromes(checks, n_qubits, shots, p, rng):
    H = np.zeros((len(checks), n_qubits), np.int64)
    for c, qs in enumerate(checks):
        H[c, qs] ^= 1
    errors = (rng.random((shots, n_qubits)) < p).astype(np.int64)
    return np.ascontiguousarray((errors @ H.T % 2).astype(np.uint8))


def per_shot_ns(fn, shots, repeats=5):
    fn()  # warm the pool and the work records
    best = min(_timed(fn) for _ in range(repeats))
    return best / shots * 1e9


def _timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    rng = np.random.default_rng(7)
    cases = [(8, 0.01, 20000), (8, 0.05, 20000), (16, 0.02, 5000), (32, 0.01, 2000), (8, 0.05, 31), (8, 0.05, 64)]
    for L, p, shots in cases:
        checks = toric_vertex_checks(L)
        nq = 2 * L * L
        syn = syndromes(checks, nq, shots, p, rng)
        bd = vd.BatchDecoder(checks)
        cpu = vd.CPUBatchDecoder(checks)
        uf = vd.UnionFindDecoder(checks)
        fuf = vd.FastUnionFindDecoder(checks)
        out = np.empty((shots, nq), np.uint8)
        rows = [
            ("BatchDecoder.parallel_batch_decode", lambda: bd.parallel_batch_decode(syn)),
            ("BatchDecoder.parallel_batch_decode_into", lambda: bd.parallel_batch_decode_into(syn, out)),
            ("CPUBatchDecoder.batch_decode_par", lambda: cpu.batch_decode_par(syn)),
            ("CPUBatchDecoder.batch_decode_pooled", lambda: cpu.batch_decode_pooled(syn)),
            ("CPUBatchDecoder.batch_decode_simd", lambda: cpu.batch_decode_simd(syn)),
            ("UnionFindDecoder.batch_decode", lambda: uf.batch_decode(syn)),
            ("FastUnionFindDecoder.batch_decode", lambda: fuf.batch_decode(syn)),
        ]
        if shots <= 20000:
            rows.append(("CPUBatchDecoder.decode (Python loop)", lambda: [cpu.decode(s) for s in syn]))
        print(f"toric L={L} ({len(checks)} checks, {nq} qubits), p={p}, {shots} shots")
        for name, fn in rows:
            ns = per_shot_ns(fn, shots, repeats=3 if "loop" in name else 5)
            print(f"  {name:<42}{ns:>10.0f} ns/shot")
        print()


if __name__ == "__main__":
    main()
