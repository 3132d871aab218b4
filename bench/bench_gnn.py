"""Graph-network predecoder: forward pass and one training step of the default model
(GNNPredecoder(10, 8, 64, 3)) on one check type of rotated planar codes, d = 5, 9, 13.
Reports nodes, edges, microseconds per call and multiply-accumulates per second, beside a
dense NumPy forward pass of the same network (BLAS products, its own summation order) as a
reference for what the arithmetic costs when batched.  Times are the calling thread's CPU time,
so that other work on a shared machine does not count.

Run:  python bench/bench_gnn.py [--repeat N]"""
import argparse
import os
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # the reference runs on one thread too
import numpy as np  # noqa: E402
from safetensors.numpy import load_file  # noqa: E402

import velmor_decoder_v3 as vd  # noqa: E402
from bench_common import rotated_planar  # noqa: E402

F, E, H, L = 10, 8, 64, 3


def planar_graph(d):
    checks, pos = rotated_planar(d)
    syndrome = [int(i % 5 == 0) for i in range(len(checks))]
    return vd.DetectorGraph(checks, syndrome, pos, [True] * len(checks), None, d * d)


def forward_macs(n, e):
    macs = 0
    for k in range(L):
        din = F if k == 0 else H
        macs += 2 * e * H * (din + E) + n * H * (din + H)
    return macs + e * (H * (2 * H + E) + H)


def backward_macs(n, e):
    # Transposed product plus update per matrix application; messages as the forward pass forms them.
    macs = e * 2 * (H + H * (2 * H + E))
    for k in range(L):
        din = F if k == 0 else H
        macs += 2 * (n * H * (din + H) + 2 * e * H * (din + E))
    return macs


def numpy_forward(params, g):
    x = np.array(g.node_features, np.float32)
    ef = np.array(g.edge_features, np.float32)
    src, dst = np.array(g.edge_src), np.array(g.edge_dst)
    n = g.n_nodes
    deg = np.bincount(np.concatenate([src, dst]), minlength=n).astype(np.float32)
    for k in range(L):
        wm, bm = params[f"layers.{k}.w_message"], params[f"layers.{k}.b_message"]
        wu, bu = params[f"layers.{k}.w_update"], params[f"layers.{k}.b_update"]
        m_src = np.hstack([x[src], ef]) @ wm.T + bm  # formed from the source, averaged at dst
        m_dst = np.hstack([x[dst], ef]) @ wm.T + bm
        agg = np.zeros((n, H), np.float32)
        np.add.at(agg, dst, m_src)
        np.add.at(agg, src, m_dst)
        mean = agg / np.maximum(deg, 1)[:, None]
        x = np.maximum(np.hstack([x, mean]) @ wu.T + bu, 0)
    hidden = np.maximum(np.hstack([x[src], x[dst], ef]) @ params["edge_readout.w1"].T + params["edge_readout.b1"], 0)
    y = (hidden @ params["edge_readout.w2"].T + params["edge_readout.b2"])[:, 0].astype(np.float64)
    return np.clip(np.logaddexp(0.0, y), 1e-6, 100)


def per_call(fn, calls, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.thread_time()
        for _ in range(calls):
            fn()
        best = min(best, (time.thread_time() - t) / calls)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    m = vd.GNNPredecoder(F, E, H, L)
    with tempfile.TemporaryDirectory() as tmp:
        m.save_weights(os.path.join(tmp, "w"))
        params = {k: v.astype(np.float32) for k, v in load_file(os.path.join(tmp, "w")).items()}

    print(f"GNNPredecoder({F}, {E}, {H}, {L}), one thread, best of {args.repeat}")
    print(f"{'d':>3}{'nodes':>7}{'edges':>7}{'forward us':>12}{'GMAC/s':>8}{'train us':>11}{'GMAC/s':>8}"
          f"{'numpy fwd us':>14}{'ratio':>7}")
    for d in (5, 9, 13):
        g = planar_graph(d)
        targets = [[1.0] * g.n_edges]
        calls = max(3, 2000 // g.n_edges)
        fwd = per_call(lambda: m.forward(g), calls, args.repeat)
        trainer = vd.GNNPredecoder(F, E, H, L)
        trn = per_call(lambda: trainer.train([g], targets, 1), max(2, calls // 4), args.repeat)
        ref = per_call(lambda: numpy_forward(params, g), calls, args.repeat)
        fm = forward_macs(g.n_nodes, g.n_edges)
        tm = fm + backward_macs(g.n_nodes, g.n_edges)
        print(f"{d:>3}{g.n_nodes:>7}{g.n_edges:>7}{fwd * 1e6:>12.1f}{fm / fwd / 1e9:>8.2f}{trn * 1e6:>11.1f}"
              f"{tm / trn / 1e9:>8.2f}{ref * 1e6:>14.1f}{ref / fwd:>7.2f}")


if __name__ == "__main__":
    main()
