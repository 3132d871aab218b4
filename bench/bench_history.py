"""Decoders over rounds of syndrome history, through Python: decode latency and fallback
rate of SpaceTimeDecoder by code, distance, rounds and error rate (phenomenological noise,
last round read exactly); per-round cost of StreamingDecoder.update against one
decode_rounds call; SlidingWindowDecoder decay mode against space-time mode; and build
time and memory by number of rounds.

    PYTHONPATH=build/<dir>/python python bench/bench_history.py [--quick]
"""
import resource
import sys
import time
import warnings

import numpy as np

import velmor_decoder_v3 as vd

QUICK = "--quick" in sys.argv


def code(family, d):
    checks, n = (vd.py_generate_repetition_code_checks if family == "repetition" else vd.py_generate_ring_code_checks)(d)
    return [list(c) for c in checks], n


def parity(checks, n):
    h = np.zeros((len(checks), n), np.uint8)
    for i, c in enumerate(checks):
        for q in c:
            h[i, q] ^= 1
    return h


def noisy_rounds(rng, h, rounds, p):
    m, n = h.shape
    err = np.zeros(n, np.uint8)
    out = np.zeros((rounds, m), np.uint8)
    for r in range(rounds):
        err ^= (rng.random(n) < p).astype(np.uint8)
        syn = (h.astype(np.int64) @ err % 2).astype(np.uint8)
        if r + 1 < rounds:
            syn ^= (rng.random(m) < p).astype(np.uint8)
        out[r] = syn
    return out, err


def space_time_table():
    print("SpaceTimeDecoder.decode_history: latency (us) and rates")
    print(f"{'code':<10} {'d':>3} {'R':>3} {'p':>6} {'shots':>6} {'p50_us':>9} {'p99_us':>9} {'fallback':>9} {'logical':>8}")
    rng = np.random.default_rng(7)
    for family, ds in (("repetition", (5, 11, 21, 41)), ("ring", (3, 5, 7))):
        for d in ds:
            checks, n = code(family, d)
            h = parity(checks, n)
            for rounds in (1, 5, 20):
                for p in (0.001, 0.01, 0.05):
                    dec = vd.SpaceTimeDecoder(checks, [0] * len(checks), rounds, [p] * n, [p] * len(checks))
                    lat, fails = [], 0
                    budget = time.perf_counter() + (0.05 if QUICK else 0.3)
                    while len(lat) < 20 or (time.perf_counter() < budget and len(lat) < 3000):
                        block, err = noisy_rounds(rng, h, rounds, p)
                        dec.reset()
                        for r in block:
                            dec.update(r)
                        t = time.perf_counter()
                        c = dec.decode_history()
                        lat.append((time.perf_counter() - t) * 1e6)
                        fails += bool(np.any(c ^ err))
                    lat.sort()
                    print(f"{family:<10} {d:>3} {rounds:>3} {p:>6.3f} {len(lat):>6} {lat[len(lat) // 2]:>9.1f} "
                          f"{lat[len(lat) * 99 // 100]:>9.1f} {dec.fallback_count / len(lat):>9.4f} {fails / len(lat):>8.4f}")


def streaming_table():
    print("\nStreamingDecoder: per-round update against one decode_rounds (same result)")
    print(f"{'mode':<11} {'d':>3} {'rounds':>6} {'update_all_us':>14} {'decode_rounds_us':>17}")
    rng = np.random.default_rng(3)
    for d in (11, 41):
        checks, n = code("repetition", d)
        h = parity(checks, n)
        for rounds in (5, 20):
            block, _ = noisy_rounds(rng, h, rounds, 0.01)
            for mode in ("legacy", "space-time"):
                kw = {} if mode == "legacy" else dict(check_types=[0] * len(checks), p_data=[0.01] * n,
                                                       p_meas=[0.01] * len(checks))
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    s = vd.StreamingDecoder(checks, history_size=rounds, **kw)
                reps = 20 if QUICK else 100
                t = time.perf_counter()
                for _ in range(reps):
                    s.flush()
                    for r in block:
                        last = s.update(r)
                t_upd = (time.perf_counter() - t) / reps * 1e6
                t = time.perf_counter()
                for _ in range(reps):
                    once = s.decode_rounds(block)
                t_blk = (time.perf_counter() - t) / reps * 1e6
                assert np.array_equal(last, once)
                print(f"{mode:<11} {d:>3} {rounds:>6} {t_upd:>14.1f} {t_blk:>17.1f}")


def sliding_table():
    print("\nSlidingWindowDecoder.update: decay mode against space-time mode (us per round)")
    print(f"{'d':>3} {'window':>6} {'decay_us':>9} {'space_time_us':>14}")
    rng = np.random.default_rng(4)
    for d in (11, 41):
        checks, n = code("repetition", d)
        h = parity(checks, n)
        for w in (5, 20):
            block, _ = noisy_rounds(rng, h, 200, 0.01)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                a = vd.SlidingWindowDecoder(checks, window_size=w)
            b = vd.SlidingWindowDecoder(checks, window_size=w, check_types=[0] * len(checks), p_data=[0.01] * n,
                                        p_meas=[0.01] * len(checks))
            times = []
            for dec in (a, b):
                t = time.perf_counter()
                for r in block:
                    dec.update(r)
                times.append((time.perf_counter() - t) / len(block) * 1e6)
            print(f"{d:>3} {w:>6} {times[0]:>9.1f} {times[1]:>14.1f}")


def build_table():
    print("\nSpaceTimeDecoder build time and memory by rounds (repetition d=21; max RSS growth in MiB)")
    print(f"{'R':>8} {'build_us':>10} {'first_decode_us':>16} {'maxrss_growth_MiB':>18}")
    checks, n = code("repetition", 21)
    for rounds in (1, 20, 1000, 10_000) if QUICK else (1, 20, 1000, 10_000, 100_000):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        t = time.perf_counter()
        dec = vd.SpaceTimeDecoder(checks, [0] * len(checks), rounds, [0.01] * n, [0.01] * len(checks))
        t_build = (time.perf_counter() - t) * 1e6
        syn = np.zeros(len(checks), np.uint8)
        syn[[0, 5]] = 1
        dec.update(syn)
        t = time.perf_counter()
        dec.decode_history()
        t_first = (time.perf_counter() - t) * 1e6
        grow = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
        print(f"{rounds:>8} {t_build:>10.1f} {t_first:>16.1f} {grow:>18.1f}")


if __name__ == "__main__":
    space_time_table()
    streaming_table()
    sliding_table()
    build_table()
