"""Union-find from Python: the binding's share of a single-shot decode, and batch
throughput against the number of threads (set through the CPU affinity the pool sees).

Run:  python bench/bench_union_find.py            (all figures)
      python bench/bench_union_find.py --batch-only N   (internal: one throughput figure)"""
import os
import subprocess
import sys

import numpy as np

import velmor_decoder_v3 as vd
from bench_common import best_of, sample_syndromes


def single_shot_overhead():
    # A single decode grows a fresh work record on every call; perf_uf_core's "fresh-scratch"
    # column gives that part alone, and the binding's share is decode minus it.
    print("single-shot decode (ns per call), repetition code, p = 0.01, 2000 syndromes")
    print(f"{'d':>6}{'decode':>10}{'decode_into':>13}{'flat batch, per shot':>23}")
    for d in (5, 25, 101, 401):
        checks, n = vd.py_generate_repetition_code_checks(d)
        dec = vd.UnionFindDecoder(checks, n)
        syn = sample_syndromes(checks, n, 2000, 0.01, seed=7)
        out = np.zeros(n, np.uint8)
        t_decode = best_of(lambda: [dec.decode(s) for s in syn], repeat=5) / len(syn)
        t_into = best_of(lambda: [dec.decode_into(s, out) for s in syn], repeat=5) / len(syn)
        flat = syn.reshape(-1)
        t_flat = best_of(lambda: dec.decode_batch_flat(flat, len(syn), n - 1), repeat=5) / len(syn)
        loop = best_of(lambda: [None for s in syn], repeat=5) / len(syn)
        print(f"{d:>6}{(t_decode - loop) * 1e9:>10.0f}{(t_into - loop) * 1e9:>13.0f}{t_flat * 1e9:>23.0f}")


def batch_throughput(threads_list=(1, 2, 4, 8)):
    print("\nbatch_decode throughput, ring code d = 15 (225 checks), p = 0.02, 100000 shots")
    cpus = sorted(os.sched_getaffinity(0))
    base = None
    for t in threads_list:
        if t > len(cpus):
            continue
        cmd = ["taskset", "-c", ",".join(map(str, cpus[:t])), sys.executable, __file__, "--batch-only"]
        shots_per_s = float(subprocess.check_output(cmd, text=True))
        base = base or shots_per_s
        print(f"  {t} thread(s): {shots_per_s / 1e6:7.2f} M shots/s   speed-up {shots_per_s / base:5.2f}"
              f"   ({shots_per_s / base / t * 100:5.1f}% of linear)")


def batch_only():
    checks, n = vd.py_generate_ring_code_checks(15)
    syn = sample_syndromes(checks, n, 100_000, 0.02, seed=7)
    for cls in (vd.UnionFindDecoder,):
        dec = cls(checks, n)
        dec.batch_decode(syn[:1000])
        print(len(syn) / best_of(lambda: dec.batch_decode(syn), repeat=3))


if __name__ == "__main__":
    if "--batch-only" in sys.argv:
        batch_only()
    else:
        single_shot_overhead()
        batch_throughput()
