"""Random construction and method calls across every decoder class: whatever the arguments,
a call returns or raises one of the documented exception types, never crashes or hangs.
Under the sanitizer build this also checks memory safety of every error path."""
import inspect
import random
import warnings

import numpy as np
import pytest

import velmor_decoder_v3 as vd

EXPECTED = (ValueError, TypeError, OverflowError, RuntimeError, MemoryError, vd.InternalFailure)
# Sizes stay small: huge ones are covered by the classes' own MemoryError tests, and the
# sanitizer's allocator aborts on requests it cannot serve.
ODD = [0, 1, 2, 3, -1, 1000, 2**64, None, 0.5, float("nan"), float("inf"), -float("inf"), 1e300, "x", [],
       [[]], [[0]], b"\x00\x01"]


class Fuzzer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.np = np.random.default_rng(seed)

    def pick(self, options):
        return self.rng.choice(options)

    def checks(self):
        if self.rng.random() < 0.1:
            return self.pick(ODD)
        nq = self.rng.randrange(1, 12)
        out = [[self.rng.randrange(0, nq + 1) for _ in range(self.pick([1, 2, 2, 2, 3, 4]))]
               for _ in range(self.rng.randrange(0, 8))]
        if self.rng.random() < 0.05:
            out.append([900])  # a far index: many qubits in no check
        return out

    def probs(self, n):
        if self.rng.random() < 0.1:
            return None
        return [self.pick([0.0, 0.01, 0.1, 0.5, 0.9, 1.0, -0.1, float("nan"), 1e-300]) for _ in range(n)]

    def weights(self, n):
        if self.rng.random() < 0.1:
            return self.pick(ODD)
        return [self.pick([1.0, 0.0, -1.0, 0.01, 1e300, float("nan"), float("inf"), 15.0, 2.0])
                for _ in range(n + self.pick([0, 0, 0, 1, -1]))]

    def decoder(self):
        c = self.checks()
        nq = None if self.rng.random() < 0.5 else self.pick(ODD + [4, 20])
        try:
            n = min(40, max((max(x) for x in c if x), default=0) + 1)
        except TypeError:
            n = 3
        nc = len(c) if isinstance(c, list) else 2
        types = [self.pick([0, 1, 2]) for _ in range(nc + self.pick([0, 0, 1]))]
        w = self.weights(n) if self.rng.random() < 0.5 else None
        p = self.pick([0.0, 0.05, 0.5, float("nan"), -1.0, "x"])
        makers = [
            lambda: vd.UnionFindDecoder(c, nq, self.pick([None, "reject", "best_effort_verified", "x"]), w),
            lambda: vd.FastUnionFindDecoder(c, nq, self.pick([None, "best_effort_verified"])),
            lambda: vd.BlossomDecoder(c, nq, w),
            lambda: vd.SparseBlossomDecoder(c, nq, w),
            lambda: vd.BPOSDDecoder(c, n, p, self.pick([None, "min_sum", "exact", "relay", "x"]),
                                    self.pick([None, 0, 1, 3, 2**64 - 1])),
            lambda: vd.LookupTableDecoder(c, self.pick([n, nq])),
            lambda: vd.NeuralPredecoder(self.pick([0, 1, 4, 9, -1]), self.pick([0, 1, 3]),
                                        self.pick([None, 0, 2, 5, 2.0]), self.pick([None, 0, 2, 5])),
            lambda: vd.AmbiguityClusterDecoder(c, nq, p, self.pick([0.0, 0.5, float("inf"), float("nan")]),
                                               self.pick([0, 1, 12, 20, 2**64 - 1])),
            lambda: vd.BatchDecoder(c, nq, w),
            lambda: vd.CPUBatchDecoder(c, nq),
            lambda: vd.SpaceTimeDecoder(c, types, self.pick([0, 1, 3, -1]), self.probs(n), self.probs(nc), nq),
            lambda: vd.StreamingDecoder(c, nq, self.pick([None, 0, 1, 5, 50]), self.pick([types, None]),
                                        self.probs(n), self.probs(nc)),
            lambda: vd.SlidingWindowDecoder(c, nq, self.pick([0, 1, 10, 50]), self.pick([0.8, 0.0, float("nan")]),
                                            self.pick([types, None]), self.probs(n), self.probs(nc)),
            lambda: vd.HybridCascadeDecoder(c, nq, w, self.pick([None, 0, 3, 2**64 - 1]),
                                            self.pick([None, "blossom", "bposd", "x"]), self.pick([None, p])),
            lambda: vd.TwoStageDecoder(c, [t == 1 for t in types], nq,
                                       *[self.pick(["blossom", "uf", "bposd:0.1:2", "sparse_blossom", "x"])
                                         for _ in range(2)]),
            lambda: vd.AutoDecoder(c, nq, self.pick([0, 3, 5, 13, 2**64 - 1]), p, self.pick([1, 1025, 2**64 - 1]),
                                   self.pick([False, True, 1])),
        ]
        return self.pick(makers)()

    def bits(self, *shape):
        a = (self.np.random(shape) < self.pick([0.05, 0.2, 0.5])).astype(np.uint8)
        if self.rng.random() < 0.05 and a.size:
            a.flat[self.rng.randrange(a.size)] = self.pick([2, 3, 255])
        return a

    def argument(self, name, d, shots, stride):
        """Mostly well-formed values for the parameter's name, so decoding paths run too."""
        nc = getattr(d, "n_checks", getattr(d, "n_input", 3))
        nq = min(getattr(d, "n_qubits", getattr(d, "n_output", 4)), 10_000)
        if name in ("syndrome", "round_syndrome"):
            return self.bits(nc)
        if name == "syndromes":
            return self.bits(shots, nc) if self.rng.random() < 0.5 else self.bits(shots * stride)
        if name == "rounds":
            return self.bits(self.rng.randrange(0, 6), nc)
        if name == "num_shots":
            return shots
        if name == "stride":
            return stride
        if name == "correction":
            return np.zeros(nq, np.uint8)
        if name == "corrections":
            return np.zeros(shots * nq, np.uint8)
        if name in ("edge_weights", "weights"):
            if isinstance(d, vd.SparseBlossomDecoder):
                return [(self.rng.randrange(0, nq + 2), self.pick([0.5, 1.0, 0.0, float("nan")])) for _ in range(3)]
            if self.rng.random() < 0.3:
                return self.np.random((shots, nq)) + 0.1
            return [self.pick([1.0, 0.5, 2.0, 0.0, -1.0]) for _ in range(nq)]
        if name == "max_latency_ms":
            return self.pick([0.0, 0.01, 10.0, -1.0, float("nan")])
        if name in ("max_iterations", "max_entries"):
            return self.pick([0, 1, 5, 200])
        return self.pick(ODD)

    def odd_array(self):
        a = (self.np.random([self.rng.randrange(0, 9) for _ in range(self.pick([1, 2, 3]))]) < 0.4)
        a = a.astype(self.pick([np.uint8, np.uint8, np.float64, np.int64]))
        if a.ndim and a.shape[0] > 1 and self.rng.random() < 0.3:
            a = a[::2]
        if self.rng.random() < 0.1:
            a.flags.writeable = False
        return a

    def poke(self, d):
        methods = [getattr(d, m) for m in dir(d) if not m.startswith("_")]
        methods = [m for m in methods if callable(m)]
        for _ in range(8):
            method = self.pick(methods)
            if self.rng.random() < 0.8:
                shots = self.pick([0, 1, 2, 5, 33])
                stride = getattr(d, "n_checks", 3) + self.pick([0, 0, 1, 7])
                args = [self.argument(p, d, shots, stride) for p in inspect.signature(method).parameters]
            else:
                args = [self.pick([self.odd_array(), self.pick(ODD), self.weights(4)])
                        for _ in range(self.rng.randrange(0, 5))]
            try:
                method(*args)
            except EXPECTED:
                pass


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_calls_never_crash(seed):
    fuzz = Fuzzer(seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for _ in range(400):
            try:
                d = fuzz.decoder()
            except EXPECTED:
                continue
            fuzz.poke(d)
