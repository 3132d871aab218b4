"""HybridCascadeDecoder against BlossomDecoder alone on planar codes (one check type), i.i.d.
bit flips: per-shot time of single decodes (each call through the binding) and of batches on
the process-wide pool, and the share of shots the union-find pre-filter settles without
escalation.  The default acceptance limit (3 x defects, at least 4) keeps nearly every
union-find correction on these codes, so a second cascade with `max_accept_weight=2` shows what
the escalation path costs when it does run.

Run:  python bench/bench_cascade.py           (d = 5 .. 17, p = 0.1% .. 3%)
      python bench/bench_cascade.py --quick   (fewer shots, for a smoke run)"""
import os
import sys
import time

import numpy as np

import velmor_decoder_v3 as vd
from bench_common import best_of, planar_checks, sample_syndromes

DISTANCES = (5, 9, 13, 17)
RATES = (0.001, 0.003, 0.01, 0.03)


def per_shot_single_us(dec, syn):
    t = time.perf_counter()
    for s in syn:
        dec.decode(s)
    return (time.perf_counter() - t) / len(syn) * 1e6


def main(quick):
    single_shots = 300 if quick else 3000
    batch_shots = 2000 if quick else 50_000
    print(f"Cascade vs blossom alone, planar codes, i.i.d. flips; {os.cpu_count()} cpus; "
          f"{single_shots} single decodes, batches of {batch_shots}")
    print("accepted: non-trivial shots kept from union-find; settled: all shots decided without escalation")
    print(f"{'d':>3}{'p':>7}{'accepted':>10}{'settled':>9}"
          f"{'single us: casc':>17}{'bloss':>8}{'ratio':>7}"
          f"{'batch us: casc':>16}{'bloss':>8}{'ratio':>7}"
          f"{'limit 2: accepted':>19}{'batch us':>10}")
    for d in DISTANCES:
        checks, n = planar_checks(d)
        blossom = vd.BlossomDecoder(checks, n, None)
        for p in RATES:
            syn = sample_syndromes(checks, n, batch_shots, p, seed=d * 1000 + int(p * 1e4))
            one = syn[:single_shots]
            cascade = vd.HybridCascadeDecoder(checks, n)
            # Warm the per-thread workspaces of both before timing.
            cascade.batch_decode(one)
            blossom.batch_decode(one)
            for s in one[:50]:
                cascade.decode(s)
                blossom.decode(s)
            counted = vd.HybridCascadeDecoder(checks, n)
            counted.batch_decode(syn)
            accepted = counted.prefilter_hit_rate
            settled = 1.0 - counted.escalations / batch_shots
            single_c = min(per_shot_single_us(cascade, one) for _ in range(2))
            single_b = min(per_shot_single_us(blossom, one) for _ in range(2))
            batch_c = best_of(lambda: cascade.batch_decode(syn)) / batch_shots * 1e6
            batch_b = best_of(lambda: blossom.batch_decode(syn)) / batch_shots * 1e6
            tight = vd.HybridCascadeDecoder(checks, n, max_accept_weight=2)
            tight.batch_decode(syn)
            tight_accepted = tight.prefilter_hit_rate
            batch_t = best_of(lambda: tight.batch_decode(syn)) / batch_shots * 1e6
            print(f"{d:>3}{p:>7.3f}{accepted:>10.4f}{settled:>9.4f}"
                  f"{single_c:>17.2f}{single_b:>8.2f}{single_b / single_c:>7.2f}"
                  f"{batch_c:>16.3f}{batch_b:>8.3f}{batch_b / batch_c:>7.2f}"
                  f"{tight_accepted:>19.4f}{batch_t:>10.3f}")


if __name__ == "__main__":
    main("--quick" in sys.argv)
