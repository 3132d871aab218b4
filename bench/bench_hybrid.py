"""HybridDecoder on one check type of rotated planar codes, d = 5, 9, 13: time per shot of the
hybrid decode and its shares (graph update, network forward pass, matching with overrides)
against SparseBlossomDecoder alone, and the logical error rate of the standard, heuristic and
hybrid decodes (after train_bp) and of SparseBlossomDecoder on the same syndromes.  Times are
the calling thread's CPU time, so that other work on a shared machine does not count.

Run:  python bench/bench_hybrid.py [--shots N] [--p P]"""
import argparse
import time

import numpy as np

import velmor_decoder_v3 as vd
from bench_common import rotated_planar


def matrix(checks, n):
    h = np.zeros((len(checks), n), np.uint8)
    for i, c in enumerate(checks):
        h[i, c] = 1
    return h


def gf2_rank(m):
    m = m.copy() % 2
    rank = 0
    for col in range(m.shape[1]):
        rows = np.nonzero(m[rank:, col])[0]
        if rows.size == 0:
            continue
        m[[rank, rank + rows[0]]] = m[[rank + rows[0], rank]]
        others = np.nonzero(m[:, col])[0]
        m[others[others != rank]] ^= m[rank]
        rank += 1
        if rank == m.shape[0]:
            break
    return rank


def logical_failures(hx, residuals):
    """A residual without syndrome fails when the other type's checks do not generate it."""
    base = gf2_rank(hx)
    return sum(1 for r in residuals if r.any() and gf2_rank(np.vstack([hx, r])) > base)


def per_shot(fn, rows, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.thread_time()
        for s in rows:
            fn(s)
        best = min(best, (time.thread_time() - t) / len(rows))
    return best * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shots", type=int, default=2000)
    ap.add_argument("--p", type=float, default=0.05)
    args = ap.parse_args()
    print(f"HybridDecoder (hidden 64, 3 layers) after train_bp(60 samples, 3 epochs, p, 20); "
          f"{args.shots} shots of i.i.d. flips, p = {args.p}; us per shot (CPU time), best of 3")
    print(f"{'d':>3}{'nodes':>6}{'edges':>6}{'hybrid':>9}{'update':>8}{'forward':>9}{'match':>8}{'sparse':>8}"
          f"{'LER sparse':>11}{'standard':>9}{'heuristic':>10}{'hybrid':>8}")
    for d in (5, 9, 13):
        zc, pos = rotated_planar(d, 0)
        xc, _ = rotated_planar(d, 1)
        n = d * d
        hz, hx = matrix(zc, n), matrix(xc, n)
        assert not ((hz.astype(int) @ hx.T.astype(int)) % 2).any()
        err = (np.random.default_rng(d).random((args.shots, n)) < args.p).astype(np.uint8)
        syn = np.ascontiguousarray((err.astype(int) @ hz.T.astype(int) % 2).astype(np.uint8))

        h = vd.HybridDecoder(zc, n, pos, [True] * len(zc))
        h.train_bp(60, 3, args.p, 20)
        sparse = vd.SparseBlossomDecoder(zc, n)
        graph = vd.DetectorGraph(zc, syn[0], pos, [True] * len(zc), None, n)
        net = vd.GNNPredecoder(10, 8, 64, 3)
        timing_rows = syn[:min(300, args.shots)]
        t_hybrid = per_shot(h.decode_hybrid, timing_rows)
        t_update = per_shot(graph.update_syndrome, [bytes(s) for s in timing_rows])
        t_forward = per_shot(lambda s: net.forward(graph), timing_rows)
        t_sparse = per_shot(sparse.decode, timing_rows)
        t_match = max(t_hybrid - t_update - t_forward, 0.0)

        results = {
            "sparse": np.array([sparse.decode(s) for s in syn]),
            "standard": h.batch_decode_standard(syn),
            "heuristic": np.array([h.decode_heuristic(s) for s in syn]),
            "hybrid": h.batch_decode_hybrid(syn),
        }
        ler = {k: logical_failures(hx, (v ^ err)) / args.shots for k, v in results.items()}
        print(f"{d:>3}{graph.n_nodes:>6}{graph.n_edges:>6}{t_hybrid:>9.1f}{t_update:>8.1f}{t_forward:>9.1f}"
              f"{t_match:>8.1f}{t_sparse:>8.1f}{ler['sparse']:>11.4f}{ler['standard']:>9.4f}"
              f"{ler['heuristic']:>10.4f}{ler['hybrid']:>8.4f}")


if __name__ == "__main__":
    main()
