"""The library's main job on real examples: sample independent bit-flip errors on standard
codes, decode the syndromes, and print logical error rates and per-shot decode times."""
import json
import struct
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
    yield "BlossomDecoder", vd.BlossomDecoder(checks, n, [1.0] * n)
    yield "SparseBlossomDecoder", vd.SparseBlossomDecoder(checks, n)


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


# BP-OSD on qLDPC codes. A logical error rate needs the code's logical operators, which these
# generators do not give, so the table shows what holds for any code: the share of corrections
# that reproduce their syndrome, and the share that recover the sampled error exactly.
BPOSD_SHOTS = 2_000


def hypergraph_product(h1, h2):
    """X checks of the hypergraph product of two classical codes: [H1 (x) I | I (x) H2^T]."""
    (m1, n1), (m2, n2) = h1.shape, h2.shape
    hx = np.hstack([np.kron(h1, np.eye(n2, dtype=np.uint8)), np.kron(np.eye(m1, dtype=np.uint8), h2.T)])
    return [np.flatnonzero(row).tolist() for row in hx], hx.shape[1]


def regular_classical_code(n, col_weight, row_weight, seed):
    """A random (col_weight, row_weight)-regular parity-check matrix (configuration model)."""
    m = n * col_weight // row_weight
    sockets = np.random.default_rng(seed).permutation(np.repeat(np.arange(m), row_weight))
    h = np.zeros((m, n), np.uint8)
    for q in range(n):
        for c in sockets[q * col_weight:(q + 1) * col_weight]:
            h[c, q] ^= 1
    return h


def qldpc_codes():
    yield "biconnected n=96 D=4", vd.py_generate_biconnected_qldpc_checks(96, 4)
    h = regular_classical_code(12, 3, 4, seed=5)
    yield "HGP (3,4)-regular n=12", hypergraph_product(h, h)


def run_bposd(name, checks, n, p):
    h = vd.py_generate_parity_check_matrix(checks, n).astype(np.int32)
    errors = (rng.random((BPOSD_SHOTS, n)) < p).astype(np.uint8)
    syndromes = ((errors.astype(np.int32) @ h.T) % 2).astype(np.uint8)
    for method, order in (("min_sum", 0), ("exact", 0), ("exact", 4), ("relay", 4)):
        dec = vd.BPOSDDecoder(checks, n, p, method, order)
        t = time.perf_counter()
        corrections = dec.batch_decode(syndromes)
        elapsed = time.perf_counter() - t
        reproduces = (((corrections.astype(np.int32) @ h.T) % 2) == syndromes).all(axis=1).mean()
        exact = (corrections == errors).all(axis=1).mean()
        print(f"{name:<24}{p:>6.3f}  {method + ' OSD-' + str(order):<14}{reproduces:>11.4f}{exact:>9.4f}"
              f"{elapsed / BPOSD_SHOTS * 1e6:>11.1f}")


print(f"\nBPOSDDecoder on qLDPC codes: {BPOSD_SHOTS} shots per row (batch_decode)")
print(f"{'code':<24}{'p':>6}  {'BP, OSD order':<14}{'reproduces':>11}{'exact':>9}{'us/shot':>11}")
for name, (checks, n) in qldpc_codes():
    print(f"{'':<2}{name}: {len(checks)} checks, {n} qubits")
    for p in (0.01, 0.03):
        run_bposd(name, checks, n, p)


# Several rounds of noisy measurement: data errors accumulate from round to round and each
# measured syndrome bit flips with the same probability.  The decoder may explain a defect of
# the newest round as a measurement error, as a streaming decoder must; what such a correction
# leaves behind is cleaned up by a final exact round decoded with matching, and a logical
# error is what remains after that.
ROUND_SHOTS = 1_000


def run_rounds(name, checks, n, rounds, p):
    h = vd.py_generate_parity_check_matrix(checks, n).astype(np.int32)
    n_checks = len(checks)
    dec = vd.SpaceTimeDecoder(checks, [0] * n_checks, rounds, [p] * n, [p] * n_checks)
    final_round = vd.BlossomDecoder(checks, n, [1.0] * n)
    failures, elapsed = 0, 0.0
    for _ in range(ROUND_SHOTS):
        error = np.zeros(n, np.int32)
        dec.reset()
        for r in range(rounds):
            error ^= (rng.random(n) < p).astype(np.int32)
            syndrome = (h @ error) % 2
            syndrome ^= (rng.random(n_checks) < p).astype(np.int32)
            dec.update(syndrome.astype(np.uint8))
        t = time.perf_counter()
        correction = dec.decode_history()
        elapsed += time.perf_counter() - t
        residual = error ^ correction
        residual ^= final_round.decode(((h @ residual) % 2).astype(np.uint8))
        failures += bool(residual.any())
    print(f"{name:<18}{rounds:>7}{p:>8.3f}{failures / ROUND_SHOTS:>10.4f}{dec.fallback_count / ROUND_SHOTS:>10.4f}"
          f"{elapsed / ROUND_SHOTS * 1e6:>10.1f}")


print(f"\nSpaceTimeDecoder over rounds (data and measurement errors at p): {ROUND_SHOTS} shots per row")
print(f"{'code':<18}{'rounds':>7}{'p':>8}{'LER':>10}{'fallback':>10}{'us/shot':>10}")
for d in (5, 9):
    checks, n = vd.py_generate_repetition_code_checks(d)
    for rounds in (1, 5):
        for p in (0.01, 0.05):
            run_rounds(f"repetition d={d}", checks, n, rounds, p)

# The graph-network predecoder steering matching: one check type of a rotated planar code, the
# network trained briefly on belief-propagation labels, beside blossom matching.  A residual
# without syndrome is a logical error when the other check type does not generate it.
HYBRID_SHOTS = 2_000


def rotated_planar(d, kind):
    checks, positions = [], []
    for r in range(d + 1):
        for c in range(d + 1):
            qs = [rr * d + cc for rr in (r - 1, r) for cc in (c - 1, c) if 0 <= rr < d and 0 <= cc < d]
            edge = r in (0, d) if kind == 0 else c in (0, d)
            if (r + c) % 2 == kind and (len(qs) == 4 or (len(qs) == 2 and edge)):
                checks.append(qs)
                positions.append((float(c), float(r)))
    return checks, positions


def gf2_rank(m):
    m, rank = m.copy(), 0
    for col in range(m.shape[1]):
        rows = np.nonzero(m[rank:, col])[0]
        if rows.size:
            m[[rank, rank + rows[0]]] = m[[rank + rows[0], rank]]
            others = np.nonzero(m[:, col])[0]
            m[others[others != rank]] ^= m[rank]
            rank += 1
    return rank


def run_hybrid(d, p):
    z_checks, positions = rotated_planar(d, 0)
    x_checks, _ = rotated_planar(d, 1)
    n = d * d
    hz = vd.py_generate_parity_check_matrix(z_checks, n).astype(np.int32)
    hx = vd.py_generate_parity_check_matrix(x_checks, n)
    base = gf2_rank(hx)
    errors = (rng.random((HYBRID_SHOTS, n)) < p).astype(np.uint8)
    syndromes = ((errors.astype(np.int32) @ hz.T) % 2).astype(np.uint8)
    hybrid = vd.HybridDecoder(z_checks, n, positions, [True] * len(z_checks))
    hybrid.train_bp(40, 3, p, 20)
    blossom = vd.BlossomDecoder(z_checks, n, [1.0] * n)
    for name, decode in (("BlossomDecoder", blossom.decode), ("hybrid", hybrid.decode_hybrid),
                         ("standard", hybrid.decode_standard), ("heuristic", hybrid.decode_heuristic)):
        t = time.perf_counter()
        corrections = np.array([decode(s) for s in syndromes])
        elapsed = time.perf_counter() - t
        residual = errors ^ corrections
        assert not ((residual.astype(np.int32) @ hz.T) % 2).any()
        failures = sum(1 for r in residual if r.any() and gf2_rank(np.vstack([hx, r])) > base)
        print(f"{'planar d=' + str(d):<18}{p:>7.3f}  {name:<22}{failures / HYBRID_SHOTS:>10.5f}"
              f"{elapsed / HYBRID_SHOTS * 1e6:>12.1f}")


print(f"\nHybridDecoder after train_bp on one check type of rotated planar codes: {HYBRID_SHOTS} shots per row")
print(f"{'code':<18}{'p':>7}  {'decoder':<22}{'LER':>10}{'us/shot':>12}")
for d in (3, 5):
    for p in (0.03, 0.08):
        run_hybrid(d, p)

q = vd.get_latency_quantiles()
print(f"latency window (us/shot): p50={q[0]:.3f} p90={q[1]:.3f} p99={q[2]:.3f}")


# The cascade: union-find first, blossom only for the shots whose union-find correction fails the
# acceptance test.  On planar codes (one check type) a residual that joins the left boundary to
# the right one is a logical error: it holds an odd number of the left boundary's qubits.
CASCADE_SHOTS = 20_000


def planar(d):
    checks = []
    for r in range(d):
        for c in range(d - 1):
            check = [r * d + c, r * d + c + 1]
            if r > 0:
                check.append(d * d + (r - 1) * (d - 1) + c)
            if r + 1 < d:
                check.append(d * d + r * (d - 1) + c)
            checks.append(sorted(check))
    return checks, d * d + (d - 1) ** 2


def run_cascade(d, p):
    checks, n = planar(d)
    h = vd.py_generate_parity_check_matrix(checks, n).astype(np.int32)
    errors = (rng.random((CASCADE_SHOTS, n)) < p).astype(np.uint8)
    syndromes = ((errors.astype(np.int32) @ h.T) % 2).astype(np.uint8)
    cut = np.arange(d) * d
    for name, dec in (("cascade", vd.HybridCascadeDecoder(checks, n)),
                      ("cascade, limit 2", vd.HybridCascadeDecoder(checks, n, max_accept_weight=2)),
                      ("blossom alone", vd.BlossomDecoder(checks, n, None))):
        t = time.perf_counter()
        corrections = dec.batch_decode(syndromes)
        elapsed = time.perf_counter() - t
        residual = errors ^ corrections
        assert not ((residual.astype(np.int32) @ h.T) % 2).any()
        ler = (residual[:, cut].sum(axis=1) % 2).mean()
        accepted = f"{dec.prefilter_hit_rate:.4f}" if name != "blossom alone" else "-"
        print(f"{'planar d=' + str(d):<14}{p:>7.3f}  {name:<18}{accepted:>9}{ler:>10.5f}"
              f"{elapsed / CASCADE_SHOTS * 1e9:>10.0f}")


print(f"\nHybridCascadeDecoder beside BlossomDecoder: {CASCADE_SHOTS} shots per row (batch_decode); accepted = share of "
      "non-trivial shots kept from union-find")
print(f"{'code':<14}{'p':>7}  {'decoder':<18}{'accepted':>9}{'LER':>10}{'ns/shot':>10}")
for d in (9, 17):
    for p in (0.005, 0.03):
        run_cascade(d, p)


# Two-stage decoding of a CSS code: the distance-d planar surface code as the hypergraph product
# of two repetition codes.  The X checks are decoded first; the qubits that correction flips
# also flip the Z checks that hold them, so the Z part is adjusted before the second stage.  A
# bit-flip error reaches both check types; the table shows which parts of the syndrome the
# combined correction explains and how often it is the sampled error itself.
TWO_STAGE_SHOTS = 2_000


def css_planar(d):
    h = np.zeros((d - 1, d), np.uint8)
    for i in range(d - 1):
        h[i, i] = h[i, i + 1] = 1
    eye = lambda k: np.eye(k, dtype=np.uint8)  # noqa: E731
    hx = np.hstack([np.kron(h, eye(d)), np.kron(eye(d - 1), h.T)])
    hz = np.hstack([np.kron(eye(d), h), np.kron(h.T, eye(d - 1))])
    return hx, hz


def run_two_stage(d, p, x_spec, z_spec):
    hx, hz = css_planar(d)
    n = hx.shape[1]
    checks = [np.flatnonzero(r).tolist() for r in np.vstack([hx, hz])]
    dec = vd.TwoStageDecoder(checks, [True] * len(hx) + [False] * len(hz), n, x_spec, z_spec)
    errors = (rng.random((TWO_STAGE_SHOTS, n)) < p).astype(np.int32)
    sx, sz = (errors @ hx.T.astype(np.int32)) % 2, (errors @ hz.T.astype(np.int32)) % 2
    t = time.perf_counter()
    corrections = dec.batch_decode(np.hstack([sx, sz]).astype(np.uint8)).astype(np.int32)
    elapsed = time.perf_counter() - t
    x_ok = (((corrections @ hx.T.astype(np.int32)) % 2) == sx).all(axis=1).mean()
    z_ok = (((corrections @ hz.T.astype(np.int32)) % 2) == sz).all(axis=1).mean()
    exact = (corrections == errors).all(axis=1).mean()
    print(f"{'CSS planar d=' + str(d):<16}{p:>6.3f}  {x_spec + ' / ' + z_spec:<22}{x_ok:>8.4f}{z_ok:>8.4f}"
          f"{exact:>8.4f}{elapsed / TWO_STAGE_SHOTS * 1e6:>10.1f}")


print(f"\nTwoStageDecoder on a CSS code: {TWO_STAGE_SHOTS} shots per row; X ok / Z ok = the correction "
      "explains that part of the syndrome")
print(f"{'code':<16}{'p':>6}  {'X stage / Z stage':<22}{'X ok':>8}{'Z ok':>8}{'exact':>8}{'us/shot':>10}")
for x_spec, z_spec in (("blossom", "blossom"), ("uf", "bposd:0.01:2")):
    for p in (0.01, 0.03):
        run_two_stage(7, p, x_spec, z_spec)


# The backend AutoDecoder chooses for each code of this example, from the code's estimated
# distance and the noise rate, for single-shot use and for batches of this example's size.  A
# union-find backend refuses a code with a qubit in three or more checks, and so does
# AutoDecoder when its rule lands there ("refused").


def chosen(*args):
    try:
        return vd.AutoDecoder(*args).backend_name
    except ValueError:
        return "refused"


print("\nAutoDecoder: the backend chosen for each code (distance from py_estimate_distance, noise 1%)")
print(f"{'code':<24}{'checks':>7}{'qubits':>7}{'distance':>9}  {'batch_size=1':<15}{'batch_size=' + str(SHOTS):<18}"
      f"{'is_qldpc':<10}")
every_code = list(codes()) + [(f"planar d={d}", planar(d)) for d in (3, 9, 17)] + list(qldpc_codes())
for name, (checks, n) in every_code:
    distance = vd.py_estimate_distance(checks, n)
    single = chosen(checks, n, distance, 0.01)
    batched = chosen(checks, n, distance, 0.01, SHOTS)
    qldpc = chosen(checks, n, distance, 0.01, 1, True)
    print(f"{name:<24}{len(checks):>7}{n:>7}{distance:>9}  {single:<15}{batched:<18}{qldpc:<10}")


# Benchmarks.  BenchmarkSuite times one decoder on one code: seeded errors, every syndrome decoded
# repeatedly under the clock, every correction checked against its syndrome.
checks, n = vd.py_generate_repetition_code_checks(9)
report = json.loads(vd.BenchmarkSuite(checks, n, 500, 7, 0.05).run())
low, high = report["unfaithful_rate_wilson95"]
print(f"\nBenchmarkSuite ({report['decoder_type']}, repetition d=9, p={report['phys_error']}, "
      f"{report['n_samples']} samples): {report['n_defects_mean']} defects/shot, latency mean "
      f"{report['latency_mean_us']} us p50 {report['latency_p50_us']} us p99 {report['latency_p99_us']} us, "
      f"{report['throughput']} decodes/s, {report['n_unfaithful']} unfaithful (95% [{low:.4f}, {high:.4f}])")

# LERBenchmark().run_all() runs nine fixed cases (it trains eight graph networks, about 45 s).
# Two of its rows, computed here the way it computes them: errors from ChaCha12 with the
# all-zero key (a draw is the next 8 keystream bytes; a qubit is in error when a draw is below
# p * 2^64), both decoders on every shot, a logical error when the residual flips the logical
# operator (the first three qubits of the Steane code).


def chacha12_draws(key=bytes(32)):
    m = 0xFFFFFFFF
    counter = 0
    while True:
        init = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + [counter, 0, 0, 0]
        x = init[:]
        for _ in range(6):
            for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                               (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
                for r1, r2 in ((16, 12), (8, 7)):
                    x[a] = (x[a] + x[b]) & m
                    x[d] = ((x[d] ^ x[a]) << r1 | (x[d] ^ x[a]) >> (32 - r1)) & m
                    x[c] = (x[c] + x[d]) & m
                    x[b] = ((x[b] ^ x[c]) << r2 | (x[b] ^ x[c]) >> (32 - r2)) & m
        yield from struct.unpack("<8Q", struct.pack("<16I", *[(u + v) & m for u, v in zip(x, init)]))
        counter += 1


def ler_row(name, checks, n, d, p, shots, logical):
    blossom = vd.BlossomDecoder(checks, n, None)
    hybrid = vd.HybridDecoder(checks, n, gnn_hidden_size=16, gnn_n_layers=2)
    if p > 0:
        hybrid.train_bp(500, 3, p, 20)
    draws, threshold = chacha12_draws(), int(p * 2.0**64)
    h = vd.py_generate_parity_check_matrix(checks, n).astype(np.int32)
    errors = np.array([[p > 0 and next(draws) < threshold for _ in range(n)] for _ in range(shots)], np.uint8)
    syndromes = ((errors.astype(np.int32) @ h.T) % 2).astype(np.uint8)
    counts = []
    for decode in (hybrid.decode_hybrid, blossom.decode):
        flips = [int((decode(s)[logical] != e[logical]).sum()) % 2 for s, e in zip(syndromes, errors)]
        counts.append(sum(flips))
    return {"name": name, "distance": d, "phys_error": p, "shots": shots, "velmor_ler": counts[0] / shots,
            "blossom_ler": counts[1] / shots, "velmor_errors": counts[0], "blossom_errors": counts[1],
            "noise_model": "code_capacity"}


def rotated_surface(d):
    """The benchmark's rotated layout: plaquettes, then pairs on the top and bottom rows; type B first."""
    a, b = [], []
    for w in range(d - 1):
        for t in range(d - 1):
            (a if (w + t) % 2 else b).append([w * d + t, w * d + t + 1, (w + 1) * d + t, (w + 1) * d + t + 1])
    for t in range(d - 1):
        (b if t % 2 else a).append([t, t + 1])
        (a if (t + d) % 2 else b).append([d * (d - 1) + t, d * (d - 1) + t + 1])
    return b + a


steane = [[3, 4, 5, 6], [1, 2, 5, 6], [0, 2, 4, 6]]
rows = [ler_row("Empty syndrome (d=5)", rotated_surface(5), 25, 5, 0.0, 1000, list(range(5))),
        ler_row("Color code d=3 (Steane [[7,1,3]]), p=0.01", steane, 7, 3, 0.01, 5000, [0, 1, 2])]
print("\nLERBenchmark, two of its nine rows:")
print(json.dumps(rows, indent=2))
