"""SparseBlossomDecoder from Python, beside BlossomDecoder on the same shots: per-shot latency
against the number of defects on repetition and planar codes with the fallback rate, and batch
throughput against the number of threads (set through the CPU affinity the pool sees).

Run:  python bench/bench_sparse_blossom.py                 (all figures)
      python bench/bench_sparse_blossom.py --batch-only     (internal: one throughput line)"""
import os
import subprocess
import sys
import time

import numpy as np

import velmor_decoder_v3 as vd
from bench_common import planar_checks


CODES = {
    "repetition d=101": vd.py_generate_repetition_code_checks(101),
    "planar d=17": planar_checks(17),
}


def decoders(checks, n):
    return vd.SparseBlossomDecoder(checks, n), vd.BlossomDecoder(checks, n, [1.0] * n)


def placed(rng, n_checks, k, shots):
    syn = np.zeros((shots, n_checks), np.uint8)
    for row in syn:
        row[rng.choice(n_checks, size=k, replace=False)] = 1
    return syn


def iid(rng, checks, n, shots, p):
    h = vd.py_generate_parity_check_matrix(checks, n).astype(np.int32)
    e = (rng.random((shots, n)) < p).astype(np.int32)
    return ((e @ h.T) % 2).astype(np.uint8)


def per_shot_us(dec, syn):
    t = time.perf_counter()
    for s in syn:
        dec.decode(s)
    return (time.perf_counter() - t) / len(syn) * 1e6


def latency_by_defects():
    rng = np.random.default_rng(1)
    print("decode() per shot (us), defects at random checks, one thread")
    print(f"{'code':<18}{'defects':>8}{'shots':>7}{'sparse':>10}{'blossom':>10}{'ratio':>7}{'fallback %':>12}")
    for name, (checks, n) in CODES.items():
        sparse, blossom = decoders(checks, n)
        for k in (1, 2, 4, 8, 16, 32, 64):
            shots = max(30, 2000 // (k * k // 4 + 1))
            syn = placed(rng, len(checks), k, shots)
            before = sparse.fallback_count
            t_sparse = per_shot_us(sparse, syn)
            fallback = (sparse.fallback_count - before) / shots * 100
            t_blossom = per_shot_us(blossom, syn)
            print(f"{name:<18}{k:>8}{shots:>7}{t_sparse:>10.1f}{t_blossom:>10.1f}{t_sparse / t_blossom:>7.2f}"
                  f"{fallback:>12.1f}")
    print("\ndecode() per shot (us), i.i.d. bit flips, one thread")
    print(f"{'code':<18}{'p':>8}{'defects':>9}{'sparse':>10}{'blossom':>10}{'fallback %':>12}")
    for name, (checks, n) in CODES.items():
        sparse, blossom = decoders(checks, n)
        for p in (0.001, 0.01, 0.03):
            syn = iid(rng, checks, n, 1000, p)
            before = sparse.fallback_count
            t_sparse = per_shot_us(sparse, syn)
            fallback = (sparse.fallback_count - before) / len(syn) * 100
            print(f"{name:<18}{p:>8.3f}{syn.sum(axis=1).mean():>9.2f}{t_sparse:>10.1f}"
                  f"{per_shot_us(blossom, syn):>10.1f}{fallback:>12.1f}")


def batch_only():
    checks, n = CODES["planar d=17"]
    syn = iid(np.random.default_rng(3), checks, n, 4000, 0.01)
    rates = []
    for dec in decoders(checks, n):
        dec.batch_decode(syn[:200])
        best = min(_timed(lambda: dec.batch_decode(syn)) for _ in range(3))
        rates.append(len(syn) / best)
    print(*rates)


def _timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def batch_throughput():
    print("\nbatch_decode throughput (shots/s), planar d=17, p = 0.01, 4000 shots")
    print(f"{'threads':>8}{'sparse':>12}{'speed-up':>10}{'blossom':>12}{'speed-up':>10}")
    cpus = sorted(os.sched_getaffinity(0))
    base = None
    for t in (1, 2, 4, 8):
        if t > len(cpus):
            continue
        cmd = ["taskset", "-c", ",".join(map(str, cpus[:t])), sys.executable, __file__, "--batch-only"]
        sparse, blossom = map(float, subprocess.check_output(cmd, text=True).split())
        base = base or (sparse, blossom)
        print(f"{t:>8}{sparse:>12.0f}{sparse / base[0]:>10.2f}{blossom:>12.0f}{blossom / base[1]:>10.2f}")


if __name__ == "__main__":
    if "--batch-only" in sys.argv:
        batch_only()
    else:
        latency_by_defects()
        batch_throughput()
