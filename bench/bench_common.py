"""Helpers shared by the Python benchmarks (run them from the repository root as
`python bench/<name>.py`, which puts this folder on the import path)."""
import json
import os
import subprocess
import sys
import time

import numpy as np

import velmor_decoder_v3 as vd


def best_of(fn, repeat=3):
    """The shortest of `repeat` timed runs of fn(), in seconds: the least disturbed one."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def best_of_with_cpu(fn, repeat=3):
    """(wall, cpu, last result) of `repeat` timed runs of fn(): the shortest wall-clock time and
    the smallest process CPU time (all threads), in seconds."""
    best, best_cpu, result = float("inf"), float("inf"), None
    for _ in range(repeat):
        t, c = time.perf_counter(), time.process_time()
        result = fn()
        best = min(best, time.perf_counter() - t)
        best_cpu = min(best_cpu, time.process_time() - c)
    return best, best_cpu, result


def sample_syndromes(checks, n, shots, p, seed):
    """Syndromes (shots, n_checks) of independent bit flips with probability p."""
    h = vd.py_generate_parity_check_matrix(checks, n).astype(np.int32)
    e = (np.random.default_rng(seed).random((shots, n)) < p).astype(np.int32)
    return ((e @ h.T) % 2).astype(np.uint8)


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


def rotated_planar(d, kind=0):
    """One check type of a rotated planar code on d x d data qubits, with each check's position:
    kind 0, weight-4 plaquettes with weight-2 checks on the top and bottom rows; kind 1, the
    other plaquettes with weight-2 checks on the left and right columns."""
    checks, positions = [], []
    for r in range(d + 1):
        for c in range(d + 1):
            qs = [rr * d + cc for rr in (r - 1, r) for cc in (c - 1, c) if 0 <= rr < d and 0 <= cc < d]
            edge = r in (0, d) if kind == 0 else c in (0, d)
            if (r + c) % 2 == kind and (len(qs) == 4 or (len(qs) == 2 and edge)):
                checks.append(qs)
                positions.append((float(c), float(r)))
    return checks, positions
def planar_checks(d):
    """One check type of a distance-d planar code: d rows of d - 1 checks; each row has d
    horizontal qubits (the outer two on the boundary) and d - 1 vertical qubits join
    neighbouring rows.  Every qubit lies in one or two checks."""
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


def sweep_options(argv, distances, rates):
    """The options both circuit benchmarks take: (quick, only_ours, baseline directory or None,
    distances, rates), where `--d D --p P` narrows the sweep to one point (as the child process
    that times an older build is asked to)."""
    baseline = argv[argv.index("--baseline") + 1] if "--baseline" in argv else None
    if "--d" in argv:
        distances = (int(argv[argv.index("--d") + 1]),)
        rates = (float(argv[argv.index("--p") + 1]),)
    return "--quick" in argv, "--only-ours" in argv, baseline, distances, rates


def figures_of_module(path, script, args):
    """The JSON figures `script --only-ours args` prints (its last line) when run against the
    extension module in `path`, in a child process: one module per process, so an older build
    can be timed beside this one."""
    env = dict(os.environ, PYTHONPATH=path + os.pathsep + os.path.dirname(os.path.abspath(script)))
    cmd = [sys.executable, os.path.abspath(script), "--only-ours"] + args
    res = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])

