"""LERBenchmark on this machine: the wall time of `run_all` (nine cases, 61,000 shots, eight
networks trained), then, per case, where that time goes, measured with the public classes on
errors of the same rate: network training, and shots per second of the hybrid decoder and of
the blossom decoder, each decoding one shot after another as run_all does.

Run:  python bench/bench_ler.py            (run_all once, then every case)
      python bench/bench_ler.py --quick    (no run_all; 1,000 shots per case)"""
import json
import sys
import time

import numpy as np

import velmor_decoder_v3 as vd

CASES = [  # name, p, d, kind, shots (LERBenchmark's table)
    ("Rotated Surface d=5, p=0.01", 0.01, 5, "rotated", 10000),
    ("Rotated Surface d=7, p=0.005", 0.005, 7, "rotated", 10000),
    ("Rotated Surface d=9, p=0.003", 0.003, 9, "rotated", 10000),
    ("Empty syndrome (d=5)", 0.0, 5, "rotated", 1000),
    ("High noise p=0.04 (d=5)", 0.04, 5, "rotated", 10000),
    ("Large code d=13, p=0.006", 0.006, 13, "rotated", 5000),
    ("Toric d=5, p=0.01", 0.01, 5, "toric", 5000),
    ("Unrotated Surface d=5, p=0.01", 0.01, 5, "unrotated", 5000),
    ("Color code d=3 (Steane [[7,1,3]]), p=0.01", 0.01, 3, "colour", 5000),
]


def rotated(d):
    a, b = [], []
    for w in range(d - 1):
        for t in range(d - 1):
            (a if (w + t) % 2 else b).append([w * d + t, w * d + t + 1, (w + 1) * d + t, (w + 1) * d + t + 1])
    for t in range(d - 1):
        (b if t % 2 else a).append([t, t + 1])
        (a if (t + d) % 2 else b).append([d * (d - 1) + t, d * (d - 1) + t + 1])
    return b + a, d * d


def unrotated(d):
    widths = [d if r % 2 == 0 else d - 1 for r in range(2 * d - 1)]
    starts = np.concatenate([[0], np.cumsum(widths)]).tolist()

    def at(r, i):
        return [starts[r] + i] if r < len(widths) and i < widths[r] else []

    checks = [at(t, i) + at(t, i + 1) + at(t + 1, i) + at(t + 2, i) for t in range(2 * d - 2) for i in range(d - 1)]
    return checks, starts[-1]


def toric(d):
    def h(r, c):
        return (r % d) * d + c % d

    def v(r, c):
        return d * d + (r % d) * d + c % d

    stars = [[h(r, c - 1), h(r, c), v(r - 1, c), v(r, c)] for r in range(d) for c in range(d)]
    plaquettes = [[h(r, c), h(r + 1, c), v(r, c), v(r, c + 1)] for r in range(d) for c in range(d)]
    return stars + plaquettes, 2 * d * d


def colour(_):
    return [[3, 4, 5, 6], [1, 2, 5, 6], [0, 2, 4, 6]], 7


BUILDERS = {"rotated": rotated, "unrotated": unrotated, "toric": toric, "colour": colour}


def case_figures(p, d, kind, shots, rng):
    checks, n = BUILDERS[kind](d)
    h = vd.py_generate_parity_check_matrix(checks, n).astype(np.int32)
    errors = (rng.random((shots, n)) < p).astype(np.uint8)
    syndromes = ((errors.astype(np.int32) @ h.T) % 2).astype(np.uint8)
    hybrid = vd.HybridDecoder(checks, n, gnn_hidden_size=16, gnn_n_layers=2)
    t = time.perf_counter()
    if p > 0:
        hybrid.train_bp(500, 3, p, 20)
    train = time.perf_counter() - t
    t = time.perf_counter()
    hybrid.batch_decode_hybrid(syndromes)  # one shot after another, as run_all decodes
    hybrid_s = time.perf_counter() - t
    blossom = vd.BlossomDecoder(checks, n, None)
    t = time.perf_counter()
    for s in syndromes:
        blossom.decode(s)
    blossom_s = time.perf_counter() - t
    return train, shots / hybrid_s, shots / blossom_s


def main():
    quick = "--quick" in sys.argv
    if not quick:
        t = time.perf_counter()
        rows = json.loads(vd.LERBenchmark().run_all())
        wall = time.perf_counter() - t
        shots = sum(r["shots"] for r in rows)
        print(f"LERBenchmark.run_all: {wall:.1f} s wall for {shots} shots x 2 decoders and 8 trainings "
              f"({2 * shots / wall:,.0f} decodes/s overall)")
        for r in rows:
            print(f"  {r['name']:<44} velmor {r['velmor_errors']:>4}  blossom {r['blossom_errors']:>4}")
    rng = np.random.default_rng(2026)
    print(f"\n{'case':<44}{'shots':>7}{'train_s':>9}{'hybrid shot/s':>15}{'blossom shot/s':>16}")
    for name, p, d, kind, shots in CASES:
        shots = min(shots, 1000) if quick else shots
        train, hybrid_rate, blossom_rate = case_figures(p, d, kind, shots, rng)
        print(f"{name:<44}{shots:>7}{train:>9.2f}{hybrid_rate:>15,.0f}{blossom_rate:>16,.0f}")
    print("(blossom figures include one Python call per shot; run_all calls the core directly)")


if __name__ == "__main__":
    main()
