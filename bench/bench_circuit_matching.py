"""BlossomDecoder and SparseBlossomDecoder on circuit-level detector graphs of rotated
surface-code memory experiments (d rounds, uniform circuit noise p), beside PyMatching on
the same syndromes.  The graphs and shots come from `stim` (the detector error model,
decomposed into graph-like edges); `stim` and `pymatching` are benchmark-only packages,
run as black boxes, and the benchmark skips when either is absent.

Figures per (d, p): defects per shot; µs per shot of single `decode` calls (each call
timed alone, binding included, warm), of `batch_decode` on all cores, of the peer's
single-thread batch; the ratio to the peer; CPU µs per shot (peer_cpu and b_cpu: all
threads of the batch; s_cpu: the calling thread of single decodes), which a shared,
loaded machine distorts less than the wall clock; resident memory the warm decoder added (the
searches it keeps, its workspaces and the record); and the
logical error rate of each decoder (a sanity figure: both must agree closely).

Run:  python bench/bench_circuit_matching.py            (d = 5, 7, 9, 13; p = 0.1%, 0.5%)
      python bench/bench_circuit_matching.py --quick    (fewer shots)
      python bench/bench_circuit_matching.py --baseline DIR
          also times the extension module found in DIR (an older build) in a child
          process on the same graphs and syndromes, for before/after ratios in one run.
      python bench/bench_circuit_matching.py --only-ours   (no peer; used by --baseline)"""
import os

# The peer and this module are timed on the cores they ask for; numpy's BLAS
# threads would only spin beside them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import json
import sys
import time

import numpy as np

from bench_common import best_of, best_of_with_cpu, figures_of_module, sweep_options

DISTANCES = (5, 7, 9, 13)
RATES = (0.001, 0.005)


def detector_graph(d, p):
    """Check lists, weights and observable masks of the graph-like edges of the memory
    experiment's detector error model (parallel edges merged, probabilities combined)."""
    import stim
    circuit = stim.Circuit.generated("surface_code:rotated_memory_x", distance=d, rounds=d,
                                     after_clifford_depolarization=p, before_round_data_depolarization=p,
                                     before_measure_flip_probability=p, after_reset_flip_probability=p)
    dem = circuit.detector_error_model(decompose_errors=True)
    edges = {}
    for inst in dem.flattened():
        if inst.type != "error":
            continue
        prob = inst.args_copy()[0]
        dets, obs = [], 0
        parts = []
        for t in inst.targets_copy():
            if t.is_separator():
                parts.append((tuple(sorted(dets)), obs))
                dets, obs = [], 0
            elif t.is_relative_detector_id():
                dets.append(t.val)
            elif t.is_logical_observable_id():
                obs ^= 1 << t.val
        parts.append((tuple(sorted(dets)), obs))
        for key, o in parts:
            if not key:
                continue
            old_p, old_o = edges.get(key, (0.0, o))
            edges[key] = (old_p * (1 - prob) + prob * (1 - old_p), old_o)
    n_det = dem.num_detectors
    checks = [[] for _ in range(n_det)]
    weights, obs = [], []
    for q, (key, (prob, o)) in enumerate(sorted(edges.items())):
        for det in key:
            checks[det].append(q)
        prob = min(max(prob, 1e-12), 0.5 - 1e-12)
        weights.append(float(np.log((1 - prob) / prob)))
        obs.append(o & 1)
    return circuit, dem, checks, np.array(weights), np.array(obs, dtype=np.uint8)


def shots_for(circuit, shots, seed):
    sampler = circuit.compile_detector_sampler(seed=seed)
    det, obs = sampler.sample(shots, separate_observables=True)
    return det.astype(np.uint8), obs[:, 0].astype(np.uint8)


def resident_mb():
    # Freed result arrays can stay in the allocator's arenas; hand them back
    # first so that only what is still held counts.
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def time_ours(vd, checks, weights, obs_mask, syn, actual, single_shots):
    n = len(weights)
    out = {}
    before = resident_mb()
    dec = vd.BlossomDecoder(checks, n, list(weights))
    t0 = time.perf_counter()
    dec.decode(syn[0])
    out["first_us"] = (time.perf_counter() - t0) * 1e6
    dec.batch_decode(syn[:min(len(syn), 2000)])  # warm the pools and any cache
    lat = np.empty(single_shots)
    cpu = time.thread_time()
    for i in range(single_shots):
        t = time.perf_counter_ns()
        dec.decode(syn[i])
        lat[i] = (time.perf_counter_ns() - t) / 1e3
    out["single_us"] = float(lat.mean())
    # CPU time of the calling thread: on a shared machine the wall clock also
    # counts the time other programs hold the core.
    out["single_cpu_us"] = (time.thread_time() - cpu) / single_shots * 1e6
    # Resident memory the warm decoder added (its searches kept, workspaces, the
    # record), taken before a timed batch's result array is alive.
    out["cache_mb"] = resident_mb() - before
    best, best_cpu, corr = best_of_with_cpu(lambda: dec.batch_decode(syn))
    out["batch_us"] = best / len(syn) * 1e6
    out["batch_cpu_us"] = best_cpu / len(syn) * 1e6  # all threads together
    pred = (corr.astype(np.int64) @ obs_mask) % 2
    out["ler"] = float((pred != actual).mean())
    del corr
    sp = vd.SparseBlossomDecoder(checks, n, list(weights))
    sp.batch_decode(syn[:min(len(syn), 2000)])
    out["sparse_batch_us"] = best_of(lambda: sp.batch_decode(syn), repeat=2) / len(syn) * 1e6
    return out


def main(argv):
    try:
        import stim  # noqa: F401
        import pymatching
    except ImportError:
        print("skipped: stim and pymatching (benchmark-only packages) are not installed")
        return
    import velmor_decoder_v3 as vd
    quick, only_ours, baseline, distances, rates = sweep_options(argv, DISTANCES, RATES)
    shots = 2000 if quick else 20000
    single_shots = 200 if quick else 1000
    results = {}
    if not only_ours:
        print(f"circuit-level rotated memory experiments, d rounds; {os.cpu_count()} cpus; batches of "
              f"{shots}, {single_shots} single decodes; us per shot")
        head = (f"{'d':>3}{'p':>7}{'defects':>8}{'peer_1t':>9}{'batch':>8}{'x_peer':>7}{'single':>9}"
                f"{'sparse_b':>9}{'mem_MB':>9}{'LER':>8}{'peer_LER':>9}{'peer_cpu':>9}{'b_cpu':>9}{'s_cpu':>9}")
        if baseline:
            head += f"{'old_batch':>10}{'old_single':>11}{'single_x':>9}{'batch_x':>8}{'s_cpu_x':>9}"
        print(head)
    for d in distances:
        for p in rates:
            circuit, dem, checks, weights, obs_mask = detector_graph(d, p)
            syn, actual = shots_for(circuit, shots, seed=1000 * d + int(p * 1e4))
            ours = time_ours(vd, checks, weights, obs_mask, syn, actual, single_shots)
            results[f"{d},{p}"] = ours
            if only_ours:
                continue
            m = pymatching.Matching.from_detector_error_model(dem)
            m.decode_batch(syn[:1000])
            best, best_cpu, pred = best_of_with_cpu(lambda: m.decode_batch(syn))
            peer_us = best / shots * 1e6
            peer_cpu_us = best_cpu / shots * 1e6
            peer_ler = float((pred[:, 0] != actual).mean())
            cache = f"{ours['cache_mb']:.1f}"
            line = (f"{d:>3}{p:>7.3f}{syn.sum(axis=1).mean():>8.1f}{peer_us:>9.2f}{ours['batch_us']:>8.2f}"
                    f"{ours['batch_us'] / peer_us:>7.2f}{ours['single_us']:>9.2f}{ours['sparse_batch_us']:>9.2f}"
                    f"{cache:>9}{ours['ler']:>8.4f}{peer_ler:>9.4f}"
                    f"{peer_cpu_us:>9.2f}{ours['batch_cpu_us']:>9.2f}{ours['single_cpu_us']:>9.2f}")
            if baseline:
                extra = ["--d", str(d), "--p", str(p)] + (["--quick"] if quick else [])
                old = figures_of_module(baseline, __file__, extra)
                old = old[f"{d},{p}"]
                line += (f"{old['batch_us']:>10.2f}{old['single_us']:>11.2f}"
                         f"{old['single_us'] / ours['single_us']:>9.1f}{old['batch_us'] / ours['batch_us']:>8.1f}"
                         f"{old['single_cpu_us'] / ours['single_cpu_us']:>9.1f}")
            print(line, flush=True)
    if only_ours:
        print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv[1:])
