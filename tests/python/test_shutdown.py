"""Interpreter exit while a daemon thread is inside a method that releases the GIL: the process
exits with status 0, as it would without the module, instead of aborting."""
import os
import subprocess
import sys
import textwrap

import pytest

from busy_thread import DAEMON_LOOP

# Under ThreadSanitizer the exit itself is reported: the pool library's static destructors run
# while the daemon thread still exists, which is the very situation these tests create.  The
# optimised and ASan builds show the exit status.
THREAD_SANITIZER = "libtsan" in os.environ.get("LD_PRELOAD", "")

PRELUDE = """
import threading, time, warnings
import numpy as np
import velmor_decoder_v3 as vd
warnings.simplefilter("ignore")
rng = np.random.default_rng(7)

def syndromes(checks, rows, p=0.05):
    return (rng.random((rows, len(checks))) < p).astype(np.uint8)

checks, n = vd.py_generate_repetition_code_checks(601)
S = syndromes(checks, 64)
"""

# name, setup defining `call` (every call releases the GIL around the decoding work)
ROWS = [
    ("UnionFindDecoder.batch_decode",
     "d = vd.UnionFindDecoder(checks, n); call = lambda: d.batch_decode(S)"),
    ("FastUnionFindDecoder.batch_decode",
     "d = vd.FastUnionFindDecoder(checks, n); call = lambda: d.batch_decode(S)"),
    ("UnionFindDecoder.decode_batch_flat",
     "d = vd.UnionFindDecoder(checks, n); flat = S.reshape(-1)\n"
     "call = lambda: d.decode_batch_flat(flat, S.shape[0], S.shape[1])"),
    ("FastUnionFindDecoder.decode_batch_into_flat",
     "d = vd.FastUnionFindDecoder(checks, n); flat = S.reshape(-1); out = np.empty(S.shape[0] * n, np.uint8)\n"
     "call = lambda: d.decode_batch_into_flat(flat, S.shape[0], S.shape[1], out)"),
    ("BatchDecoder.parallel_batch_decode",
     "d = vd.BatchDecoder(checks, n); call = lambda: d.parallel_batch_decode(S)"),
    ("CPUBatchDecoder.batch_decode_par",
     "d = vd.CPUBatchDecoder(checks, n); call = lambda: d.batch_decode_par(S)"),
    ("CPUBatchDecoder.batch_decode_pooled",
     "d = vd.CPUBatchDecoder(checks, n); call = lambda: d.batch_decode_pooled(S)"),
    ("CPUBatchDecoder.batch_decode_simd",
     "d = vd.CPUBatchDecoder(checks, n); call = lambda: d.batch_decode_simd(S)"),
    ("BlossomDecoder.batch_decode",
     "d = vd.BlossomDecoder(checks, n, None); call = lambda: d.batch_decode(S)"),
    ("BlossomDecoder.batch_decode_weighted",
     "d = vd.BlossomDecoder(checks, n, None); w = np.ones((S.shape[0], n))\n"
     "call = lambda: d.batch_decode_weighted(S, w)"),
    ("BlossomDecoder.batch_decode on its private pool",
     "import os; os.environ['VELMOR_BLOSSOM_INTRA_THREADS'] = '2'; os.environ['VELMOR_BLOSSOM_INTRA_PAR'] = '1'\n"
     "d = vd.BlossomDecoder(checks, n, None); call = lambda: d.batch_decode(S)"),
    ("SparseBlossomDecoder.batch_decode",
     "d = vd.SparseBlossomDecoder(checks, n); call = lambda: d.batch_decode(S)"),
    ("BPOSDDecoder.batch_decode",
     "checks, n = vd.py_generate_repetition_code_checks(101); S = syndromes(checks, 64)\n"
     "d = vd.BPOSDDecoder(checks, n, 0.05); call = lambda: d.batch_decode(S)"),
    ("LookupTableDecoder.batch_decode",
     "checks, n = vd.py_generate_repetition_code_checks(9); S = syndromes(checks, 20000)\n"
     "d = vd.LookupTableDecoder(checks, n); call = lambda: d.batch_decode(S)"),
    ("AmbiguityClusterDecoder.batch_decode",
     "d = vd.AmbiguityClusterDecoder(checks, n); call = lambda: d.batch_decode(S)"),
    ("StreamingDecoder.decode_rounds",
     "d = vd.StreamingDecoder(checks, n); call = lambda: d.decode_rounds(S)"),
    ("HybridCascadeDecoder.batch_decode",
     "d = vd.HybridCascadeDecoder(checks, n, max_accept_weight=0); call = lambda: d.batch_decode(S)"),
    ("TwoStageDecoder.batch_decode",
     "d = vd.TwoStageDecoder(checks + checks, [True] * len(checks) + [False] * len(checks))\n"
     "S2 = np.concatenate([S, S], 1); call = lambda: d.batch_decode(S2)"),
    ("AutoDecoder.batch_decode_strided",
     "d = vd.AutoDecoder(checks, n, distance=13); call = lambda: d.batch_decode_strided(S)"),
    ("HybridDecoder.batch_decode_hybrid",
     "d = vd.HybridDecoder(checks, n, gnn_hidden_size=8, gnn_n_layers=1); call = lambda: d.batch_decode_hybrid(S[:8])"),
    # No GIL release of ours here: the argument's own conversion sleeps, so the interpreter
    # ends the thread from inside a Python call made by the method.
    ("conversion that releases the GIL itself",
     "d = vd.UnionFindDecoder(checks, n); flat = S.reshape(-1)\n"
     "class Shots:\n"
     "    def __index__(self):\n"
     "        time.sleep(0.001)\n"
     "        return S.shape[0]\n"
     "call = lambda: d.decode_batch_flat(flat, Shots(), S.shape[1])"),
]

# The main thread ends soon after the daemon thread's first call; the daemon thread is by then
# almost always inside the next one.
EPILOGUE = DAEMON_LOOP + "time.sleep(0.05)\n"

RUNS = 3


@pytest.mark.skipif(THREAD_SANITIZER, reason="ThreadSanitizer reports any exit with a live daemon thread")
@pytest.mark.parametrize("setup", [r[1] for r in ROWS], ids=[r[0] for r in ROWS])
def test_interpreter_exit_during_a_call_exits_cleanly(setup):
    script = PRELUDE + textwrap.dedent(setup) + "\n" + EPILOGUE
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for _ in range(RUNS)]
    errors = [p.communicate(timeout=300)[1] for p in procs]
    assert [p.returncode for p in procs] == [0] * RUNS, [err[-500:] for err in errors]


# A finaliser that runs during interpreter teardown is on the finalising thread itself: its
# decode must take the lock back and return, not park the thread and hang the exit.  The
# finaliser keeps its own copy of the script's globals, which teardown clears.
FINALISER = """
import os, types
class Finaliser:
    def __init__(self, call):
        self.call = types.FunctionType(call.__code__, dict(call.__globals__))
        self.write = os.write
    def __del__(self):
        self.call()
        self.write(1, b"finalised")
keep = Finaliser(call)
"""


@pytest.mark.parametrize("setup", [r[1] for r in ROWS if "Shots" not in r[1]],
                         ids=[r[0] for r in ROWS if "Shots" not in r[1]])
def test_a_decode_in_a_finaliser_at_exit_completes(setup):
    script = PRELUDE + textwrap.dedent(setup) + "\n" + FINALISER
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (0, "finalised"), proc.stderr[-500:]
