"""Test-only helpers for the GPU classes.

`run_isolated` runs a snippet in a fresh interpreter whose loader finds a
chosen library directory first: the fake driver built with the tests (host
memory as device memory, kernels built for the processor) or the toolkit's
stub.  Inside such a snippet, `FakeCuda()` reaches the fake's controls.
"""
import ctypes
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import velmor_decoder_v3 as vd

HERE = pathlib.Path(__file__).resolve().parent
FAKE_DIR = pathlib.Path(vd.__file__).resolve().parent.parent / "fake_cuda"
STUB_DIR = pathlib.Path("/usr/local/cuda/lib64/stubs")

def _loads(name):
    try:
        ctypes.CDLL(name)
        return True
    except OSError:
        return False


# Whether this machine has a real driver (the tests of its absence then skip).
HAS_DRIVER = _loads("libcuda.so.1") or _loads("libcuda.so")
# The GPU classes compile their kernels with the CUDA toolkit's NVRTC, found under these names;
# a machine without the toolkit still runs every test that stops before the compiler.
HAS_NVRTC = any(_loads(name) for name in ("libnvrtc.so", "libnvrtc.so.12", "libnvrtc.so.11.2"))


def needs_fake(test):
    """A test that decodes on the fake driver, with kernels compiled by the real NVRTC."""
    test = pytest.mark.skipif(not (FAKE_DIR / "libcuda.so.1").exists(), reason="fake driver not built")(test)
    return pytest.mark.skipif(not HAS_NVRTC, reason="needs NVRTC (CUDA toolkit): libnvrtc.so not found")(test)

# CUresult codes the tests inject.
OUT_OF_MEMORY = 2
DEVICE_UNAVAILABLE = 46
LAUNCH_FAILED = 719


def run_isolated(code, lib_dir, env=None):
    """Runs `code` with `lib_dir` first on the loader path; returns stdout."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["LD_LIBRARY_PATH"] = str(lib_dir)
    paths = [str(pathlib.Path(vd.__file__).resolve().parent), str(HERE)]
    full_env["PYTHONPATH"] = os.pathsep.join(paths + [full_env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, f"exit {proc.returncode}\n--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    return proc.stdout


def constructor_outcome(lib_dir, construct="vd.CUDABatchDecoder([[0, 1], [1, 2]])"):
    """cuda_is_available() and the constructor's error text, in a fresh
    interpreter whose loader finds `lib_dir` first."""
    out = run_isolated(
        f"""
        import velmor_decoder_v3 as vd
        print(vd.cuda_is_available())
        try:
            {construct}
            print("constructed")
        except RuntimeError as e:
            print(e)
        """,
        lib_dir,
    )
    available, message = out.splitlines()
    return available == "True", message


class FakeCuda:
    """The fake driver's controls (only inside a snippet run on FAKE_DIR)."""

    def __init__(self):
        # Held for the life of the process, so the fake's state outlives every
        # decoder's own open and close of the driver.
        self.lib = ctypes.CDLL("libcuda.so.1")
        self.lib.velmor_fake_cuda_set_memory.argtypes = [ctypes.c_uint64]
        self.lib.velmor_fake_cuda_fail.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_int, ctypes.c_uint64]
        self.lib.velmor_fake_cuda_log.restype = ctypes.c_uint64
        self.lib.velmor_fake_cuda_log.argtypes = [ctypes.c_char_p, ctypes.c_uint64]

    def reset(self):
        self.lib.velmor_fake_cuda_reset()

    def set_devices(self, count, major=8, minor=6):
        self.lib.velmor_fake_cuda_set_devices(count, major, minor)

    def set_memory(self, total):
        self.lib.velmor_fake_cuda_set_memory(total)

    def fail(self, entry, nth, code, times=1):
        """The nth next call of `entry` (and times - 1 after it; 0 = all) returns `code`."""
        self.lib.velmor_fake_cuda_fail(entry.encode(), nth, code, times)

    def counts(self):
        out = (ctypes.c_uint64 * 7)()
        self.lib.velmor_fake_cuda_counts(out)
        keys = ("device_allocations", "managed_allocations", "allocated_bytes", "contexts", "modules", "streams",
                "launches")
        return dict(zip(keys, list(out)))

    def log(self):
        size = self.lib.velmor_fake_cuda_log(None, 0)
        buf = ctypes.create_string_buffer(size)
        self.lib.velmor_fake_cuda_log(buf, size)
        return buf.value.decode().splitlines()

    def launches(self):
        return [line for line in self.log() if line.startswith("cuLaunchKernel")]

    def live(self):
        c = self.counts()
        return c["device_allocations"] + c["managed_allocations"] + c["contexts"] + c["modules"] + c["streams"]


def planar_code(d):
    """One check type of a distance-d planar surface code: a (d x (d-1)) grid of
    checks, every qubit in at most two checks."""
    rows, cols = d, d - 1
    checks = [[] for _ in range(rows * cols)]
    q = 0
    for r in range(rows):
        for k in range(cols + 1):
            if k > 0:
                checks[r * cols + k - 1].append(q)
            if k < cols:
                checks[r * cols + k].append(q)
            q += 1
    for r in range(rows - 1):
        for k in range(cols):
            checks[r * cols + k].append(q)
            checks[(r + 1) * cols + k].append(q)
            q += 1
    return checks


def syndrome_of(checks, corrections):
    import numpy as np
    out = np.zeros((corrections.shape[0], len(checks)), dtype=np.uint8)
    for c, qs in enumerate(checks):
        for q in qs:
            out[:, c] ^= corrections[:, q]
    return out
