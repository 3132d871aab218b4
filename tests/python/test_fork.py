"""A process forked from one whose pools had already run gets pools of the same size and the same
results, also when it is forked while another thread is in the middle of a batch."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from busy_thread import DAEMON_LOOP

CPUS = len(os.sched_getaffinity(0))
# This AddressSanitizer's allocator does not take its locks across fork(), so a child forked while
# another thread allocates can hang in malloc whatever the module does.
SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
# ThreadSanitizer cannot start threads in a child of a multi-threaded process at all.
THREAD_SANITIZER = "libtsan" in os.environ.get("LD_PRELOAD", "")
INTRA_THREADS = 3

SCRIPT = """
import json, os, threading, warnings
import numpy as np
import velmor_decoder_v3 as vd
warnings.simplefilter("ignore")
S_ROWS, FORKS, PREFIX = {rows}, {forks}, {prefix!r}
rng = np.random.default_rng(3)
checks, n = vd.py_generate_repetition_code_checks(301)
S = (rng.random((S_ROWS, len(checks))) < 0.05).astype(np.uint8)
{setup}
ref = call()
{busy_loop}

def pool_workers():
    names = []
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{{t}}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return sum(name.startswith(PREFIX) for name in names)

for _ in range(FORKS):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        first, second = call(), call()
        same = bool(np.array_equal(first, ref) and np.array_equal(second, ref))
        os.write(w, json.dumps([same, pool_workers()]).encode())
        os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        print(f.read())
    print(json.dumps(os.waitpid(pid, 0)[1]))
"""

# name, setup defining `call`, thread-name prefix of the pool the batch runs on (the OS keeps 15
# bytes of a name), its worker count
ROWS = [
    ("UnionFindDecoder.batch_decode on the process pool",
     "d = vd.UnionFindDecoder(checks, n); call = lambda: d.batch_decode(S)", "velmor-pool-", CPUS - 1),
    ("BPOSDDecoder.batch_decode on the process pool",
     "d = vd.BPOSDDecoder(checks[:60], 61, 0.05); S = S[:, :60].copy(); call = lambda: d.batch_decode(S)",
     "velmor-pool-", CPUS - 1),
    ("HybridCascadeDecoder.batch_decode on the process pool",
     "d = vd.HybridCascadeDecoder(checks, n, max_accept_weight=1); call = lambda: d.batch_decode(S)",
     "velmor-pool-", CPUS - 1),
    ("BlossomDecoder.batch_decode on its private pool",
     f"os.environ['VELMOR_BLOSSOM_INTRA_THREADS'] = '{INTRA_THREADS}'; os.environ['VELMOR_BLOSSOM_INTRA_PAR'] = '1'\n"
     "d = vd.BlossomDecoder(checks, n, None); call = lambda: d.batch_decode(S)",
     "velmor-blossom-", INTRA_THREADS),
]


@pytest.mark.skipif(CPUS < 2, reason="a pool of one thread cannot show more than one")
@pytest.mark.skipif(THREAD_SANITIZER, reason="ThreadSanitizer does not support threads after fork")
@pytest.mark.skipif(SANITIZER, reason="the sanitizer's allocator is not fork-safe (a child can hang in malloc)")
@pytest.mark.parametrize("busy", [False, True], ids=["idle parent", "parent mid-batch"])
@pytest.mark.parametrize("setup,prefix,workers", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_forked_child_decodes_on_a_full_pool_with_the_same_results(setup, prefix, workers, busy):
    # When busy, another thread keeps decoding while the process forks.
    script = SCRIPT.format(rows=400, forks=3, prefix=prefix, setup=textwrap.dedent(setup),
                           busy_loop=DAEMON_LOOP if busy else "")
    # A child that waits on a lock held by a thread it does not have never ends: the timeout shows it.
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    children, statuses = lines[0::2], lines[1::2]
    assert statuses == [0, 0, 0]
    assert children == [[True, workers]] * 3
