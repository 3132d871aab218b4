"""BP-OSD from Python: time per shot by BP method and OSD order, one shot per call
(`decode`), sequential flat batches (`decode_batch_flat`, one thread) and parallel batches
(`batch_decode`, the whole pool), plus the binding's share of a single call.  The C++
program perf_bp_osd times the core alone.

Run:  python bench/bench_bposd.py [--shots N]"""
import argparse
import os

import numpy as np

import velmor_decoder_v3 as vd
from bench_common import best_of, hypergraph_product, regular_classical_code, sample_syndromes


def codes():
    yield "biconnected n=96 D=4", vd.py_generate_biconnected_qldpc_checks(96, 4)
    h = regular_classical_code(12, 3, 4, seed=5)
    yield "HGP (3,4)-regular n=12", hypergraph_product(h, h)
    yield "surface d=7 (weight 4)", vd.py_generate_surface_code_checks(7)


def per_shot_table(shots, p):
    print(f"time per shot (us), p = {p}, {shots} shots, best of 3; "
          f"batch_decode on {len(os.sched_getaffinity(0))} CPUs")
    print(f"{'code':<26}{'BP':<9}{'OSD':>4}{'decode':>10}{'flat (1 thr)':>14}{'batch':>9}{'speed-up':>10}")
    for name, (checks, n) in codes():
        syn = sample_syndromes(checks, n, shots, p, seed=11)
        flat = syn.reshape(-1)
        for method in ("min_sum", "exact", "relay"):
            for order in (0, 2, 6):
                dec = vd.BPOSDDecoder(checks, n, p, method, order)
                dec.batch_decode(syn[:64])  # warm the pool and the workspaces
                t_single = best_of(lambda: [dec.decode(s) for s in syn]) / shots
                t_flat = best_of(lambda: dec.decode_batch_flat(flat, shots, syn.shape[1])) / shots
                t_batch = best_of(lambda: dec.batch_decode(syn)) / shots
                print(f"{name:<26}{method:<9}{order:>4}{t_single * 1e6:>10.2f}{t_flat * 1e6:>14.2f}"
                      f"{t_batch * 1e6:>9.2f}{t_flat / t_batch:>10.2f}")


def binding_share(shots):
    print("\nbinding share of one decode call (ns): a code whose decode is trivial")
    dec = vd.BPOSDDecoder([[0, 1], [1, 2]], None, 0.01)
    syn = np.zeros((shots, 2), np.uint8)
    t_decode = best_of(lambda: [dec.decode(s) for s in syn]) / shots
    t_flat = best_of(lambda: dec.decode_batch_flat(syn.reshape(-1), shots, 2)) / shots
    loop = best_of(lambda: [None for s in syn]) / shots
    print(f"  decode {t_decode * 1e9:.0f}, of which core {t_flat * 1e9:.0f} and Python loop {loop * 1e9:.0f}:"
          f" binding {(t_decode - t_flat - loop) * 1e9:.0f}")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--shots", type=int, default=500)
    ap.add_argument("--p", type=float, default=0.02)
    args = ap.parse_args()
    per_shot_table(args.shots, args.p)
    binding_share(20 * args.shots)
