"""Small-code decoders through Python: per-shot latency of AmbiguityClusterDecoder and
LookupTableDecoder against the error rate, single shots and batches, with UnionFindDecoder
beside the lookup decoder.  The C++ programs perf_ambig_cluster and perf_lookup_table give
the figures behind these (share of shots reaching clustering, cluster repair times, table
hits against union-find fallbacks)."""
import time

import numpy as np

import velmor_decoder_v3 as vd


def parity(checks, n_qubits):
    h = np.zeros((len(checks), n_qubits), np.uint8)
    for c, qs in enumerate(checks):
        for q in qs:
            h[c, q] ^= 1
    return h


def sample(h, p, shots, rng):
    errors = (rng.random((shots, h.shape[1])) < p).astype(np.uint8)
    return (errors @ h.T % 2).astype(np.uint8)


def per_shot_us(fn, syndromes, single):
    t0 = time.perf_counter()
    if single:
        for s in syndromes:
            fn(s)
    else:
        fn(syndromes)
    return (time.perf_counter() - t0) / len(syndromes) * 1e6


def table(title, decoders, h, shots=2000, rates=(0.001, 0.01, 0.03, 0.1)):
    print(f"\n{title}")
    print(f"{'p':>8}" + "".join(f"{name + ' ' + kind:>26}" for name in decoders for kind in ("decode", "batch")))
    rng = np.random.default_rng(1)
    for p in rates:
        syn = sample(h, p, shots, rng)
        row = f"{p:>8.3f}"
        for d in decoders.values():
            row += f"{per_shot_us(d.decode, syn, True):>23.2f} us"
            row += f"{per_shot_us(d.batch_decode, syn, False):>23.2f} us"
        print(row)


if __name__ == "__main__":
    checks, n = vd.py_generate_surface_code_checks(5)
    table("AmbiguityClusterDecoder, surface code d=5 (50 checks, 25 qubits)",
          {"ambig": vd.AmbiguityClusterDecoder(checks, n)}, parity(checks, n), shots=500)

    checks, n = vd.py_generate_repetition_code_checks(16)
    lookup = vd.LookupTableDecoder(checks, n)
    t0 = time.perf_counter()
    lookup.build_table(2**n)
    print(f"\nbuild_table(2^{n}) on the repetition code d=16: {lookup.table_size} entries in "
          f"{(time.perf_counter() - t0) * 1e3:.1f} ms")
    table("LookupTableDecoder (full table) against UnionFindDecoder, repetition code d=16",
          {"lookup": lookup, "union-find": vd.UnionFindDecoder(checks, n)}, parity(checks, n))

    checks, n = vd.py_generate_ring_code_checks(9)
    lookup = vd.LookupTableDecoder(checks, n)
    lookup.build_table(200_000)
    table(f"LookupTableDecoder (byte keys, {lookup.table_size} entries) against UnionFindDecoder, ring code d=9",
          {"lookup": lookup, "union-find": vd.UnionFindDecoder(checks, n)}, parity(checks, n))
