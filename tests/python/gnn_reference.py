"""An independent NumPy re-computation of the graph network: the initial-weight generator, the
forward pass and one online training step, in float32 with every sum in the order the network
adds it (element-wise NumPy operations never fuse or reorder), float64 where the network uses it
(scalar math through the C library's exp/log, as the network does).

Parameters are a dict of float32 arrays under the weight files' tensor names."""
import functools
import math

import numpy as np

M64 = (1 << 64) - 1
F32 = np.float32


def int_to_f32(x):
    """A non-negative integer rounded once, to nearest even, to float32."""
    bits = x.bit_length()
    if bits <= 24:
        return F32(x)
    shift = bits - 24
    m, rem, half = x >> shift, x & ((1 << shift) - 1), 1 << (shift - 1)
    if rem > half or (rem == half and m & 1):
        m += 1
    return F32(m * 2.0 ** shift)


def draw(state, count, fan_in):
    """`count` weights from the wyrand stream at `state`; returns (weights, new state)."""
    with np.errstate(divide="ignore"):  # no row to draw when the fan-in is 0
        scale = np.sqrt(F32(2.0) / F32(fan_in))
    unit = F32(2.0 ** -63)
    out = np.empty(count, F32)
    i = 0
    while i < count:
        state = (state + 0x2D358DCCAA6C78A5) & M64
        t = state ^ 0x8BB84B93962EACC9
        p = t * state
        r = ((p >> 64) ^ p) & M64
        u = int_to_f32(r >> 1) * unit
        if u >= F32(1.0):
            continue
        out[i] = ((u + u) - F32(1.0)) * scale
        i += 1
    return out, state


def initial_params(node_dim, edge_dim, hidden, n_layers):
    """Fresh copies: the training step changes them in place."""
    return {k: v.copy() for k, v in _initial_params(node_dim, edge_dim, hidden, n_layers).items()}


@functools.lru_cache(maxsize=None)
def _initial_params(node_dim, edge_dim, hidden, n_layers):
    p = {}
    H = hidden
    for k in range(n_layers):
        in_dim = node_dim if k == 0 else H
        s = H ^ 0x9E3779B96E684F51 ^ (((in_dim + edge_dim) << 32) & M64)
        wm, s = draw(s, H * (in_dim + edge_dim), in_dim + edge_dim)
        wu, s = draw(s, H * (in_dim + H), in_dim + H)
        p[f"layers.{k}.w_message"] = wm.reshape(H, in_dim + edge_dim)
        p[f"layers.{k}.b_message"] = np.zeros(H, F32)
        p[f"layers.{k}.w_update"] = wu.reshape(H, in_dim + H)
        p[f"layers.{k}.b_update"] = np.zeros(H, F32)
    rin = 2 * H + edge_dim
    s = H ^ 0x9E3779B92A2C0B9D ^ ((rin << 32) & M64)
    w1, s = draw(s, H * rin, rin)
    w2, s = draw(s, H, H)
    p["edge_readout.w1"] = w1.reshape(H, rin)
    p["edge_readout.b1"] = np.zeros(H, F32)
    p["edge_readout.w2"] = w2.reshape(1, H)
    p["edge_readout.b2"] = np.zeros(1, F32)
    return p


def n_layers_of(p):
    return len([k for k in p if k.endswith(".w_message")])


def adjacency(n_nodes, src, dst):
    """The graph's incidence lists in creation order: per edge, the source's entry then the
    destination's."""
    adj = [[] for _ in range(n_nodes)]
    for e, (a, b) in enumerate(zip(src, dst)):
        adj[a].append((b, e))
        adj[b].append((a, e))
    return adj


def dot(bias, W, *parts):
    """bias + W . concat(parts), each output summed over the input in order, in float32."""
    acc = bias.astype(F32).copy()
    j = 0
    for part in parts:
        for x in part:
            acc = acc + W[:, j] * x
            j += 1
    return acc


def softplus_weight(y):
    y = F32(y)
    if y > F32(40.0):
        w = float(y)
    else:
        q = math.exp(float(y))
        w = q if y < F32(-40.0) else math.log(q + 1.0)
    if w < 1e-6:
        return 1e-6
    if w > 100.0:
        return 100.0
    return w


def graph_arrays(g):
    return (np.array(g.node_features, np.float64).reshape(g.n_nodes, -1).astype(F32),
            np.array(g.edge_features, np.float64).reshape(g.n_edges, 8).astype(F32),
            list(g.edge_src), list(g.edge_dst))


def forward(p, g):
    """Edge weights and everything the training step needs."""
    X, EF, src, dst = graph_arrays(g)
    n, E = g.n_nodes, g.n_edges
    adj = adjacency(n, src, dst)
    caches = []
    for k in range(n_layers_of(p)):
        Wm, bm = p[f"layers.{k}.w_message"], p[f"layers.{k}.b_message"]
        Wu, bu = p[f"layers.{k}.w_update"], p[f"layers.{k}.b_update"]
        H = Wm.shape[0]
        sources = []
        msgs = []
        for e in range(E):
            for a in (src[e], dst[e]):
                sources.append(a)
                msgs.append(dot(bm, Wm, X[a], EF[e]))
        counts, means, masks, outs = [], [], [], []
        for v in range(n):
            mean, c = np.zeros(H, F32), 0
            for nb, e in adj[v]:
                j = 2 * e if nb == sources[2 * e] else 2 * e + 1
                mean = mean + msgs[j]
                c += 1
            if c:
                mean = mean / F32(c)
            z = dot(bu, Wu, X[v], mean)
            counts.append(c)
            means.append(mean)
            masks.append((z > 0).astype(F32))
            outs.append(np.where(z > 0, z, F32(0)).astype(F32))
        caches.append(dict(inputs=X, sources=sources, counts=counts, means=means, masks=masks))
        X = np.array(outs, F32).reshape(n, H)
    W1, b1 = p["edge_readout.w1"], p["edge_readout.b1"]
    W2, b2 = p["edge_readout.w2"], p["edge_readout.b2"]
    readout = []
    for e in range(E):
        x = np.concatenate([X[src[e]], X[dst[e]], EF[e]]).astype(F32)
        pre = dot(b1, W1, x[:W1.shape[1]])
        hidden = np.where(pre > 0, pre, F32(0)).astype(F32)
        y = dot(b2, W2, hidden)[0]
        readout.append(dict(input=x, hidden=hidden, mask=(pre > 0).astype(F32), y=y, w=softplus_weight(y)))
    return [r["w"] for r in readout], dict(layers=caches, readout=readout, EF=EF, src=src, dst=dst, adj=adj)


def node_probs(weights, n_nodes, src, dst):
    s, c = [0.0] * n_nodes, [0] * n_nodes
    for w, a, b in zip(weights, src, dst):
        s[a] += w
        c[a] += 1
        s[b] += w
        c[b] += 1
    return [1.0 / (math.exp(1.0 - (s[v] / c[v] if c[v] else 0.0)) + 1.0) for v in range(n_nodes)]


def clip(v):
    v = np.asarray(v, F32)
    return np.where(np.isnan(v), F32(0), np.clip(v, F32(-10), F32(10))).astype(F32)


def transposed(W, d):
    """clip(W^T d), each column summed over the rows in order, from zero."""
    out = np.zeros(W.shape[1], F32)
    for r in range(min(W.shape[0], len(d))):
        out = out + W[r, :] * d[r]
    return clip(out)


def update(W, b, d, x, lr, lam):
    R, C = min(len(d), W.shape[0]), min(len(x), W.shape[1])
    Wv = W[:R, :C]
    q = (x[None, :C] * d[:R, None]) + (Wv * lam)
    W[:R, :C] = Wv - q * lr
    b[:R] = b[:R] - d[:R] * lr


def train_step(p, g, targets, learning_rate, l2_lambda):
    """One online step on one sample, changing p in place."""
    lr, lam = F32(learning_rate), F32(l2_lambda)
    weights, t = forward(p, g)
    n = len(targets)
    grads = []
    for r, target in zip(t["readout"], targets):
        y = float(r["y"])
        if not y < 100.0:
            gd = 0.0
        else:
            tt = min(max(target, 1e-6), 100.0) if target == target else target
            s = 1.0 / (math.exp(-y) + 1.0) if y >= 0 else math.exp(y) / (math.exp(y) + 1.0)
            gd = s * (2.0 * (r["w"] - tt)) * (1.0 / n)
            gd = 0.0 if gd != gd else min(max(gd, -1.0), 1.0)
        grads.append(F32(gd))

    W1, b1 = p["edge_readout.w1"], p["edge_readout.b1"]
    W2, b2 = p["edge_readout.w2"], p["edge_readout.b2"]
    H = W1.shape[0]
    G = np.zeros((g.n_nodes, H), F32)
    for e, r in enumerate(t["readout"]):
        gv = np.array([grads[e]], F32)
        dh = transposed(W2, gv)
        update(W2, b2, gv, r["hidden"], lr, lam)
        dz = clip(dh * r["mask"])
        dx = transposed(W1, dz)
        update(W1, b1, dz, r["input"], lr, lam)
        G[t["src"][e]] = G[t["src"][e]] + dx[:H]
        G[t["dst"][e]] = G[t["dst"][e]] + dx[H:2 * H]

    EF, adj = t["EF"], t["adj"]
    for k in reversed(range(n_layers_of(p))):
        c = t["layers"][k]
        Wm, bm = p[f"layers.{k}.w_message"], p[f"layers.{k}.b_message"]
        Wu, bu = p[f"layers.{k}.w_update"], p[f"layers.{k}.b_update"]
        in_dim = Wu.shape[1] - Wu.shape[0]
        dz = [clip(G[v] * c["masks"][v]) for v in range(g.n_nodes)]
        P = np.zeros((g.n_nodes, in_dim), F32)
        dm = []
        for v in range(g.n_nodes):
            du = transposed(Wu, dz[v])
            update(Wu, bu, dz[v], np.concatenate([c["inputs"][v], c["means"][v]]).astype(F32), lr, lam)
            P[v] = du[:in_dim]
            dm.append(du[in_dim:])
        D = {}
        for v in range(g.n_nodes):
            if not c["counts"][v]:
                continue
            f = F32(1.0) / F32(c["counts"][v])
            for nb, e in adj[v]:
                j = 2 * e if nb == c["sources"][2 * e] else 2 * e + 1
                D[j] = D.get(j, np.zeros(Wm.shape[0], F32)) + dm[v] * f
        for j in sorted(D):
            a, e = c["sources"][j], j // 2
            dmi = transposed(Wm, D[j])
            update(Wm, bm, D[j], np.concatenate([c["inputs"][a], EF[e]]).astype(F32), lr, lam)
            P[a] = P[a] + dmi[:in_dim]
        G = P


def mean_squared_error(weight_lists, target_lists):
    """The search's error: each sample's sum of squares over its compared edges, added to the
    running sum as one term, over the count of compared edges."""
    total, count = 0.0, 0
    for weights, targets in zip(weight_lists, target_lists):
        m = min(len(weights), len(targets))
        sample = 0.0
        for w, t in zip(weights[:m], targets[:m]):
            sample += (w - t) ** 2
        total += sample
        count += m
    return total / count if count else 0.0
