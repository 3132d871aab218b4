"""The library's main job on real examples: sample independent bit-flip errors on standard
codes, decode the syndromes, and print logical error rates and per-shot decode times."""
import time

import numpy as np

import velmor_decoder_v3 as vd

SHOTS = 20_000
rng = np.random.default_rng(2026)


def codes():
    for d in (5, 9, 15):
        yield f"repetition d={d}", vd.py_generate_repetition_code_checks(d)
    for d in (3, 5):
        yield f"ring d={d}", vd.py_generate_ring_code_checks(d)


def decoders(checks, n):
    yield "UnionFindDecoder", vd.UnionFindDecoder(checks, n)
    yield "FastUnionFindDecoder", vd.FastUnionFindDecoder(checks, n)


def run(name, checks, n, p):
    h = vd.py_generate_parity_check_matrix(checks, n)
    errors = (rng.random((SHOTS, n)) < p).astype(np.uint8)
    syndromes = ((errors.astype(np.int32) @ h.T.astype(np.int32)) % 2).astype(np.uint8)
    for dec_name, dec in decoders(checks, n):
        t = time.perf_counter()
        corrections = dec.batch_decode(syndromes)
        elapsed = time.perf_counter() - t
        residual = errors ^ corrections
        # Every correction reproduces its syndrome, so a non-zero residual is a logical error
        # (the kernel of these codes is {0, all ones}).
        assert not ((residual.astype(np.int32) @ h.T.astype(np.int32)) % 2).any()
        ler = residual.any(axis=1).mean()
        print(f"{name:<18}{p:>7.3f}  {dec_name:<22}{ler:>10.5f}{elapsed / SHOTS * 1e9:>12.0f}")


print(f"velmor_decoder_v3 {vd.__version__}: {SHOTS} shots per row, independent bit flips")
print(f"{'code':<18}{'p':>7}  {'decoder':<22}{'LER':>10}{'ns/shot':>12}")
for name, (checks, n) in codes():
    for p in (0.01, 0.05, 0.1):
        run(name, checks, n, p)
q = vd.get_latency_quantiles()
print(f"latency window (us/shot): p50={q[0]:.3f} p90={q[1]:.3f} p99={q[2]:.3f}")
