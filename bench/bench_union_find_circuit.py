"""UnionFindDecoder on circuit-level detector graphs of rotated surface-code memory
experiments (d rounds, uniform circuit noise p), weighted (edge weights log((1-p)/p) of the
detector error model) and unweighted.  The graphs and shots come from `stim`
(bench_circuit_matching.detector_graph, a benchmark-only package run as a black box); the
benchmark skips when it is absent.

Figures per (d, p, weighting): defects per shot; µs per shot of single `decode` calls (a loop
of them, binding included, warm; the best of three runs) and of `batch_decode` on all cores
(the best of five, as a shared machine disturbs the pool's threads most); with
--baseline, the same figures of an older build and the old/new ratios, plus whether both
builds gave the same corrections byte for byte (a digest of every batch row and single call).

Run:  python bench/bench_union_find_circuit.py            (d = 5, 7, 9, 13; p = 0.1%, 0.5%)
      python bench/bench_union_find_circuit.py --quick    (fewer shots)
      python bench/bench_union_find_circuit.py --baseline DIR
          also times the extension module found in DIR (an older build) in a child
          process on the same graphs and syndromes, for before/after ratios in one run.
      python bench/bench_union_find_circuit.py --only-ours   (JSON figures; used by --baseline)"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import hashlib
import json
import sys

import numpy as np

from bench_common import best_of, figures_of_module, sweep_options

DISTANCES = (5, 7, 9, 13)
RATES = (0.001, 0.005)


def time_decoder(dec, syn, single_shots):
    digest = hashlib.sha256()
    dec.batch_decode(syn[:min(len(syn), 500)])  # warm the pools
    rows = syn[:single_shots]
    for row in rows:
        digest.update(np.asarray(dec.decode(row), np.uint8).tobytes())

    def singles():
        for row in rows:
            dec.decode(row)

    single = best_of(singles)
    corr = None

    def batch():
        nonlocal corr
        corr = dec.batch_decode(syn)

    best = best_of(batch, repeat=5)
    digest.update(np.ascontiguousarray(corr, np.uint8).tobytes())
    return {"single_us": single / len(rows) * 1e6, "batch_us": best / len(syn) * 1e6, "digest": digest.hexdigest()}


def figures(vd, checks, weights, syn, single_shots):
    n = len(weights)
    return {
        "weighted": time_decoder(vd.UnionFindDecoder(checks, n, edge_weights=list(weights)), syn, single_shots),
        "unweighted": time_decoder(vd.UnionFindDecoder(checks, n), syn, single_shots),
    }


def main(argv):
    try:
        import stim  # noqa: F401
    except ImportError:
        print("skipped: stim (a benchmark-only package) is not installed")
        return
    import velmor_decoder_v3 as vd
    from bench_circuit_matching import detector_graph, shots_for
    quick, only_ours, baseline, distances, rates = sweep_options(argv, DISTANCES, RATES)
    shots = 1000 if quick else 5000
    single_shots = 200 if quick else 1000
    results = {}
    if not only_ours:
        print(f"UnionFindDecoder, circuit-level rotated memory experiments, d rounds; {os.cpu_count()} cpus; "
              f"batches of {shots}, {single_shots} single decodes; us per shot")
        head = f"{'d':>3}{'p':>7}{'defects':>8}  {'weighting':<11}{'single':>9}{'batch':>9}"
        if baseline:
            head += f"{'old_single':>11}{'old_batch':>10}{'single_x':>9}{'batch_x':>8}  same"
        print(head)
    for d in distances:
        for p in rates:
            circuit, _, checks, weights, _ = detector_graph(d, p)
            syn, _ = shots_for(circuit, shots, seed=1000 * d + int(p * 1e4))
            ours = figures(vd, checks, weights, syn, single_shots)
            results[f"{d},{p}"] = ours
            if only_ours:
                continue
            old = None
            if baseline:
                extra = ["--d", str(d), "--p", str(p)] + (["--quick"] if quick else [])
                old = figures_of_module(baseline, __file__, extra)[f"{d},{p}"]
            for kind in ("weighted", "unweighted"):
                f = ours[kind]
                line = f"{d:>3}{p:>7.3f}{syn.sum(axis=1).mean():>8.1f}  {kind:<11}{f['single_us']:>9.2f}{f['batch_us']:>9.2f}"
                if old:
                    o = old[kind]
                    line += (f"{o['single_us']:>11.2f}{o['batch_us']:>10.2f}{o['single_us'] / f['single_us']:>9.2f}"
                             f"{o['batch_us'] / f['batch_us']:>8.2f}  {'yes' if o['digest'] == f['digest'] else 'NO'}")
                print(line, flush=True)
    if only_ours:
        print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv[1:])
