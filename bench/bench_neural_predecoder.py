"""NeuralPredecoder through Python: microseconds per predict, decode and single-sample train
call, and per sample inside one long train call, for widths from a distance-5 to a distance-25
planar-style code (n_input checks, n_output = n_input + 1 qubits, default hidden widths).
Beside them, the same forward pass as three NumPy float32 matrix-vector products (BLAS,
sums reordered) on the same thread: a reference for what the fixed-order sums cost."""
import os

# The reference runs on this thread alone, as the predecoder does (set before NumPy loads BLAS).
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

from bench_common import best_of  # noqa: E402

import velmor_decoder_v3 as vd  # noqa: E402

CALLS = 2000


def per_call_us(fn, calls):
    return best_of(lambda: [fn() for _ in range(calls)]) / calls * 1e6


def numpy_forward(n_in, n_out, h1, h2):
    rng = np.random.default_rng(0)
    w1, w2, w3 = (rng.standard_normal((r, c)).astype(np.float32) for r, c in ((h1, n_in), (h2, h1), (n_out, h2)))

    def forward(x):
        a = w1 @ x.astype(np.float32)
        a = np.where(a > 0, a, np.float32(0.01) * a)
        a = w2 @ a
        a = np.where(a > 0, a, np.float32(0.01) * a)
        return 1.0 / (1.0 + np.exp(-np.clip(w3 @ a, -50, 50)))

    return forward


def main():
    print(f"{'n_input':>8}{'hidden':>8}{'MFLOP':>8}{'predict us':>12}{'decode us':>11}{'numpy us':>10}"
          f"{'train us':>10}{'us/sample':>11}{'GFLOP/s fwd':>13}")
    rng = np.random.default_rng(1)
    for d in (5, 9, 13, 17, 25):
        n_in = 2 * d * (d - 1)          # checks of a planar-style code, both types
        n_out = n_in + 1
        net = vd.NeuralPredecoder(n_in, n_out, None, None)
        h1, h2 = net.n_hidden1, net.n_hidden2
        macs = h1 * n_in + h2 * h1 + n_out * h2
        calls = max(20, CALLS * 100 // max(1, macs // 1000))
        calls = min(calls, CALLS)
        x = (rng.random(n_in) < 0.05).astype(np.uint8)
        t = (rng.random(n_out) < 0.05).astype(np.uint8)
        predict = per_call_us(lambda: net.predict(x), calls)
        decode = per_call_us(lambda: net.decode(x), calls)
        ref = numpy_forward(n_in, n_out, h1, h2)
        numpy_us = per_call_us(lambda: ref(x), calls)
        train_one = per_call_us(lambda: net.train(x, t, 1, 1e-3), max(10, calls // 4))
        samples = 64
        xs = (rng.random(samples * n_in) < 0.05).astype(np.uint8)
        ts = (rng.random(samples * n_out) < 0.05).astype(np.uint8)
        per_sample = best_of(lambda: net.train(xs, ts, 1, 1e-3)) / samples * 1e6
        gflops = 2 * macs / (predict * 1e-6) / 1e9
        print(f"{n_in:>8}{h1:>8}{2 * macs / 1e6:>8.2f}{predict:>12.2f}{decode:>11.2f}{numpy_us:>10.2f}"
              f"{train_one:>10.2f}{per_sample:>11.2f}{gflops:>13.2f}")
    tiny = vd.NeuralPredecoder(1, 1, 1, 1)
    one = np.zeros(1, np.uint8)
    print(f"\nbinding floor (1-1-1-1 network): predict {per_call_us(lambda: tiny.predict(one), CALLS):.2f} us, "
          f"train {per_call_us(lambda: tiny.train(one, one, 1, 0.1), CALLS):.2f} us")


if __name__ == "__main__":
    main()
