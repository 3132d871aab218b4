"""CUDABpOsdDecoder.

Without a driver the class can only refuse its arguments or fail to open the
driver; under the fake driver built with the tests (host memory as device
memory, the kernel text built for the processor) it runs end to end in a
fresh interpreter.  None of this exercises a real GPU.
"""
import textwrap

import pytest

import velmor_decoder_v3 as vd
from fake_cuda import FAKE_DIR, HAS_DRIVER, needs_fake, run_isolated


@pytest.mark.parametrize(
    "args,exc,message",
    [
        # Sizes the kernel cannot take are refused before the driver, without large allocations.
        (([[0, 4294967295]], None, 0.1), RuntimeError, "CUDA qubit count exceeds u32 kernel limit"),
        (([[0, 1]], 2**32, 0.1), RuntimeError, "CUDA qubit count exceeds u32 kernel limit"),
        (([[0, 1]], None, "x"), TypeError, None),
        (("01", None, 0.1), TypeError, None),
        (([[0, 1]], -1, 0.1), OverflowError, None),
        (([[0, 1]], None), TypeError, None),
    ],
)
def test_argument_checks(args, exc, message):
    with pytest.raises(exc) as info:
        vd.CUDABpOsdDecoder(*args)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.skipif(HAS_DRIVER, reason="a CUDA driver is installed here")
def test_without_a_driver_the_constructor_says_so():
    with pytest.raises(RuntimeError, match=r"^CUDA driver library not found: "):
        vd.CUDABpOsdDecoder([[0, 1], [1, 2]], None, 0.1)
    # Validation of the lists needs the driver steps first.
    with pytest.raises(RuntimeError, match=r"^CUDA driver library not found: "):
        vd.CUDABpOsdDecoder([[0, 1], []], None, 0.1)


PRELUDE = """
import os, sys, threading
import numpy as np
import pytest
import velmor_decoder_v3 as vd
from fake_cuda import FakeCuda, syndrome_of, LAUNCH_FAILED
fake = FakeCuda()
rng = np.random.default_rng(19)
checks, n = vd.py_generate_biconnected_qldpc_checks(48, 4)

def in_span(count):
    errors = np.zeros((count, n), np.uint8)
    for row in errors:
        row[rng.choice(n, 2, replace=False)] = 1
    return syndrome_of(checks, errors)

def bp_launches():
    return sum(l.startswith("cuLaunchKernel name=bp_osd_decode_batch_cuda") for l in fake.launches())
"""


def run_fake(snippet):
    return run_isolated(PRELUDE + textwrap.dedent(snippet), FAKE_DIR)


@needs_fake
def test_gpu_while_healthy_then_the_processor_twin_after_failures():
    run_fake(
        """
        d = vd.CUDABpOsdDecoder(checks, n, 0.05)
        assert (d.n_checks, d.n_qubits) == (len(checks), n)
        twin = vd.BPOSDDecoder(checks, n, 0.05)   # exact, OSD order 0
        # Every batch goes to the GPU while healthy, one shot included.
        for count in (1, 7, 130):
            s = in_span(count)
            before = bp_launches()
            out = d.batch_decode(s)
            assert out.shape == (count, n) and out.dtype == np.uint8
            assert bp_launches() == before + 1
            assert np.array_equal(syndrome_of(checks, out), s)
        empty = d.batch_decode(np.zeros((0, len(checks)), np.uint8))
        assert empty.shape == (0, n)

        # Three failed batches switch to the processor; the tenth call after that probes.
        fake.fail("cuLaunchKernel", 1, LAUNCH_FAILED, times=3)
        for i in range(3):
            s = in_span(5)
            assert np.array_equal(d.batch_decode(s), twin.batch_decode(s))
        launches = bp_launches()
        for i in range(9):
            s = in_span(5)
            assert np.array_equal(d.batch_decode(s), twin.batch_decode(s))
        assert bp_launches() == launches, "degraded: the processor decodes"
        s = in_span(5)
        out = d.batch_decode(s)
        assert bp_launches() == launches + 1, "the tenth call probes the GPU"
        assert np.array_equal(syndrome_of(checks, out), s)
        before = bp_launches()
        d.batch_decode(in_span(1))
        assert bp_launches() == before + 1, "healthy again"

        with pytest.raises(ValueError) as e:
            d.batch_decode(np.asfortranarray(in_span(3)))
        assert str(e.value) == "Invalid syndromes: The given array is not contiguous or is misaligned."
        with pytest.raises(ValueError) as e:
            d.batch_decode(np.zeros((2, 3), np.uint8))
        assert str(e.value) == f"Expected shape (batch, {len(checks)}), got [2, 3]"
        del d
        assert fake.live() == 0, fake.counts()
        """
    )


@needs_fake
def test_constructor_texts_and_thread_binding():
    run_fake(
        """
        os.environ["VELMOR_CUDA_DEVICE_ID"] = "+3"
        with pytest.raises(RuntimeError) as e:
            vd.CUDABpOsdDecoder(checks, n, 0.05)
        assert str(e.value) == "CUDA device unavailable"
        del os.environ["VELMOR_CUDA_DEVICE_ID"]
        for args, text in [
            (([[0, 5], [1, 2]], 5, 0.1), "qubit index 5 >= n_qubits 5 (largest allowed index is 4)"),
            (([[0, 1], []], None, 0.1), "All checks must be non-empty"),
            (([], None, 0.1), "check_to_qubits must be non-empty"),
        ]:
            with pytest.raises(RuntimeError) as e:
                vd.CUDABpOsdDecoder(*args)
            assert str(e.value) == text
            assert fake.live() == 0, (args, fake.counts())
        fake.fail("cuModuleGetFunction", 1, LAUNCH_FAILED)
        with pytest.raises(RuntimeError) as e:
            vd.CUDABpOsdDecoder(checks, n, 0.05)
        assert str(e.value) == "CUDA function lookup failed"
        assert fake.live() == 0, fake.counts()

        d = vd.CUDABpOsdDecoder(checks, None, 0.05)
        errors = []
        def use():
            for call in (lambda: d.batch_decode(in_span(2)), lambda: d.n_checks):
                try:
                    call()
                except BaseException as e:
                    errors.append((type(e).__name__, str(e)))
        t = threading.Thread(target=use)
        t.start(); t.join()
        assert errors == [("InternalFailure", "PyCUDABpOsdDecoder is unsendable, but sent to another thread")] * 2
        reports = []
        sys.unraisablehook = lambda u: reports.append(str(u.exc_value))
        holder = [d]
        del d
        t = threading.Thread(target=holder.clear)
        t.start(); t.join()
        assert reports == ["PyCUDABpOsdDecoder is unsendable, but is being dropped on another thread"]
        assert fake.counts()["contexts"] == 1, "left to the thread that owns it"
        """
    )


@needs_fake
def test_repeated_indices_cancel_and_huge_codes_are_refused_before_the_driver():
    run_fake(
        """
        import itertools
        # A qubit listed twice in a check cancels in its parity, on the GPU as everywhere else:
        # every syndrome in the span is explained.
        for code in ([[0, 0, 1], [1, 2]], [[0, 1], [1, 2, 2], [2, 3]], [[0, 1, 1, 1], [1, 2], [2, 2, 3]]):
            nq = max(max(c) for c in code) + 1
            errors = np.array(list(itertools.product([0, 1], repeat=nq)), np.uint8)
            s = syndrome_of(code, errors)
            d = vd.CUDABpOsdDecoder(code, None, 0.1)
            before = bp_launches()
            out = d.batch_decode(s)
            assert bp_launches() == before + 1
            assert np.array_equal(syndrome_of(code, out), s), code
            del d

        # One index near 2^32 asks for some 190 GB on the host: refused before any driver call.
        if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") < 190e9:
            calls = len(fake.log())
            with pytest.raises(MemoryError):
                vd.CUDABpOsdDecoder([[0, 4294967294]], None, 0.1)
            assert len(fake.log()) == calls, fake.log()[calls:]
        assert fake.live() == 0, fake.counts()
        """
    )
