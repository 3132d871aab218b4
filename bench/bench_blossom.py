"""BlossomDecoder from Python on planar codes (one check type), i.i.d. bit flips:
per-shot latency of `decode` (each call timed on its own, binding included), batch
throughput of `batch_decode` and `batch_decode_weighted` on the process-wide pool, and
the logical error rate as a sanity figure.  The core alone: perf_blossom (C++).

Run:  python bench/bench_blossom.py           (d = 5 .. 25, p = 0.1% .. 1%)
      python bench/bench_blossom.py --quick   (fewer shots, for a smoke run)"""
import os
import sys
import time

import numpy as np

import velmor_decoder_v3 as vd
from bench_common import best_of, planar_checks as planar

DISTANCES = (5, 9, 13, 17, 21, 25)
RATES = (0.001, 0.002, 0.005, 0.01)


def logical_cut(d):
    """The left boundary qubits: a residual that joins the left boundary to the right one
    (a logical error) holds an odd number of them, any other residual an even number."""
    return np.arange(d) * d


def main(quick):
    single_shots = 300 if quick else 3000
    batch_shots = 2000 if quick else 50_000
    rng = np.random.default_rng(2026)
    print(f"BlossomDecoder, planar codes, i.i.d. flips; {os.cpu_count()} cpus; "
          f"{single_shots} single decodes, batches of {batch_shots}")
    print(f"{'d':>3}{'p':>8}{'defects':>9}{'mean_us':>9}{'p50_us':>8}{'p99_us':>8}"
          f"{'batch shot/s':>14}{'weighted shot/s':>17}{'LER':>9}")
    for d in DISTANCES:
        checks, n = planar(d)
        h = vd.py_generate_parity_check_matrix(checks, n).astype(np.int32)
        dec = vd.BlossomDecoder(checks, n, None)
        for p in RATES:
            errors = (rng.random((batch_shots, n)) < p).astype(np.uint8)
            syn = ((errors.astype(np.int32) @ h.T) % 2).astype(np.uint8)
            one = syn[:single_shots]
            dec.batch_decode(one)  # warm the per-thread workspaces
            lat = np.empty(len(one))
            for i, s in enumerate(one):
                t = time.perf_counter_ns()
                dec.decode(s)
                lat[i] = (time.perf_counter_ns() - t) / 1e3
            corrections = dec.batch_decode(syn)
            t_batch = best_of(lambda: dec.batch_decode(syn))
            weights = np.ones((batch_shots, n))
            t_weighted = best_of(lambda: dec.batch_decode_weighted(syn, weights))
            residual = errors ^ corrections
            ler = (residual[:, logical_cut(d)].sum(axis=1) % 2).mean()
            print(f"{d:>3}{p:>8.3f}{syn.sum(axis=1).mean():>9.2f}{lat.mean():>9.2f}"
                  f"{np.percentile(lat, 50):>8.2f}{np.percentile(lat, 99):>8.2f}"
                  f"{batch_shots / t_batch:>14.0f}{batch_shots / t_weighted:>17.0f}{ler:>9.5f}")
    q = vd.get_latency_quantiles()
    print(f"latency window (us/shot): p50={q[0]:.3f} p90={q[1]:.3f} p99={q[2]:.3f}")


if __name__ == "__main__":
    main("--quick" in sys.argv)
