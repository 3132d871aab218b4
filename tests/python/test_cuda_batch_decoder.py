"""CUDABatchDecoder and cuda_is_available.

This machine has the CUDA toolkit but no GPU and no driver.  Without a
stand-in the real classes can only fail to open the driver; the toolkit's stub
driver fails at cuInit; the fake driver built with the tests (host memory as
device memory, the kernel text built for the processor) runs the class end to
end in a fresh interpreter.  None of this exercises a real GPU.
"""
import os
import re
import textwrap

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from fake_cuda import FAKE_DIR, HAS_DRIVER, STUB_DIR, constructor_outcome, needs_fake, run_isolated


@pytest.mark.skipif(HAS_DRIVER, reason="a CUDA driver is installed here")
def test_without_a_driver_nothing_is_available():
    assert vd.cuda_is_available() is False
    assert vd.CUDABatchDecoder.is_available() is False
    with pytest.raises(RuntimeError, match=r"^CUDA driver library not found: .*libcuda\.so"):
        vd.CUDABatchDecoder([[0, 1], [1, 2]])


@pytest.mark.parametrize(
    "args,kwargs,exc,message",
    [
        (([],), {}, RuntimeError, "check_to_qubits must be non-empty"),
        (([[0, 1], []],), {}, RuntimeError, "CUDA stabilizer checks must be non-empty"),
        (([[0, 1]],), {"n_qubits": 0}, RuntimeError, "n_qubits must be positive"),
        (([[0, 5]],), {"n_qubits": 5}, RuntimeError, "qubit index 5 is outside n_qubits=5"),
        (([[0, 5]],), {"n_qubits": 2**32}, RuntimeError, "CUDA qubit count exceeds u32 kernel limit"),
        (("01",), {}, TypeError, None),
        (([[0, 1]],), {"edge_weights": "1"}, TypeError, None),
        (([[0, 1]],), {"n_qubits": -1}, OverflowError, None),
        (([[0, 2**32]],), {}, OverflowError, None),
    ],
)
def test_argument_checks_come_before_the_driver(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        vd.CUDABatchDecoder(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.skipif(HAS_DRIVER, reason="a CUDA driver is installed here")
def test_a_loader_text_with_a_folder_name_that_is_not_utf8_is_still_the_runtime_error(tmp_path):
    # Broken libraries under both names in a search-path folder whose name is not UTF-8.
    folder = tmp_path / os.fsdecode(b"drivers-\xff")
    folder.mkdir()
    for name in ("libcuda.so.1", "libcuda.so"):
        (folder / name).write_bytes(b"not a shared object" * 8)
    for construct in ("vd.CUDABatchDecoder([[0, 1]])", "vd.CUDABpOsdDecoder([[0, 1]], None, 0.1)"):
        available, message = constructor_outcome(folder, construct)
        assert not available
        assert message.startswith("CUDA driver library not found: "), message
        assert "drivers-\ufffd" in message and "libcuda.so" in message, message


@pytest.mark.skipif(not (STUB_DIR / "libcuda.so").exists(), reason="no toolkit stub driver")
def test_toolkit_stub_driver_fails_at_cuinit():
    text = "cuInit failed: CUresult(34) (no driver error string)"
    assert constructor_outcome(STUB_DIR) == (False, text)
    assert constructor_outcome(STUB_DIR, "vd.CUDABpOsdDecoder([[0, 1]], None, 0.1)") == (False, text)


# Under the fake driver.  Each snippet is one fresh interpreter (the kernel is
# compiled by the real NVRTC once per process), so related checks share one.

PRELUDE = """
import os, threading
import numpy as np
import velmor_decoder_v3 as vd
from fake_cuda import FakeCuda, planar_code, syndrome_of, OUT_OF_MEMORY, DEVICE_UNAVAILABLE, LAUNCH_FAILED
fake = FakeCuda()
rng = np.random.default_rng(18)
CHECKS = planar_code(17)            # 545 edges: batches of 8 shots or more go to the GPU
REF = vd.CPUBatchDecoder(CHECKS)

def shots(n, p=0.1):
    return (rng.random((n, len(CHECKS))) < p).astype(np.uint8)

def counters(d):
    return (d.is_degraded, d.consecutive_failures, d.total_failures, d.gpu_recoveries)
"""


def run_fake(snippet):
    return run_isolated(PRELUDE + textwrap.dedent(snippet), FAKE_DIR)


@needs_fake
def test_batches_around_the_stream_split_equal_the_processor():
    run_fake(
        """
        assert vd.cuda_is_available() and vd.CUDABatchDecoder.is_available()
        d = vd.CUDABatchDecoder(CHECKS)
        assert (d.n_checks, d.n_qubits) == (272, 545)
        assert d.device_name == "Velmor Fake GPU 0" and d.compute_capability == (8, 6)
        want = {127: [(0, 127)], 128: [(1, 64), (2, 64)], 129: [(3, 64), (4, 65)]}
        for n, split in want.items():
            before = len(fake.launches())
            s = shots(n)
            out = d.batch_decode(s)
            assert out.shape == (n, 545) and out.dtype == np.uint8
            assert np.array_equal(out, REF.batch_decode_par(s)), n
            got = [(int(l.split("stream=")[1].split()[0]), int(l.split("batch=")[1]))
                   for l in fake.launches()[before:]]
            assert got == split, (n, got)
        assert counters(d) == (False, 0, 0, 0)

        # A weighted decoder: the halves of a split batch decode as the whole batch on one stream.
        w = list(rng.uniform(0.1, 3.0, 545))
        dw = vd.CUDABatchDecoder(CHECKS, edge_weights=w)
        s = shots(130)
        split = dw.batch_decode(s)
        fake.fail("cuStreamCreate", 2, OUT_OF_MEMORY)
        whole = dw.batch_decode(s)
        assert fake.launches()[-1].endswith("stream=0 batch=130")
        assert np.array_equal(split, whole)
        assert np.array_equal(syndrome_of(CHECKS, whole), s)
        assert dw.total_failures == 0
        del d, dw
        assert fake.live() == 0, fake.counts()
        """
    )


@needs_fake
def test_batch_arguments_and_empty_batches():
    run_fake(
        """
        import pytest
        d = vd.CUDABatchDecoder(CHECKS)
        with pytest.raises(ValueError) as e:
            d.batch_decode(np.asfortranarray(shots(9)))
        assert str(e.value) == "Invalid syndromes: The given array is not contiguous or is misaligned."
        with pytest.raises(ValueError) as e:
            d.batch_decode(np.zeros((3, 5), np.uint8))
        assert str(e.value) == "Expected shape (batch, 272), got [3, 5]"
        for bad in (np.zeros((3, 272), np.int64), np.zeros(272, np.uint8), [[0] * 272]):
            with pytest.raises(TypeError):
                d.batch_decode(bad)
        launches = len(fake.launches())
        empty = d.batch_decode(np.zeros((0, 272), np.uint8))
        assert empty.shape == (0, 545) and empty.dtype == np.uint8
        assert len(fake.launches()) == launches and counters(d) == (False, 0, 0, 0)
        # Bytes other than 0 and 1 count by their lowest bit, as on the processor.
        s = shots(16) * np.uint8(3)
        assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s & 1))
        """
    )


@needs_fake
def test_workspace_growth_reuse_vram_and_managed_fallback():
    run_fake(
        """
        d = vd.CUDABatchDecoder(CHECKS)
        allocs = lambda: sum(l.startswith("cuMemAlloc_v2") for l in fake.log())
        graph_arrays = allocs()
        assert graph_arrays == 3 and fake.counts()["device_allocations"] == 3
        for n in (40, 12, 40):
            s = shots(n)
            assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert allocs() == graph_arrays + 4, "a smaller or equal batch reuses the workspace"
        assert fake.counts()["device_allocations"] == 7

        # Too little free memory for a larger workspace: the batch goes to the processor, the old one stays.
        fake.set_memory(fake.counts()["allocated_bytes"] + 1000)
        s = shots(400)
        assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert counters(d) == (False, 1, 1, 0)
        assert fake.counts()["device_allocations"] == 7
        s = shots(40)
        assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert counters(d) == (False, 0, 1, 0)

        # A failed device allocation is replaced by managed memory.
        fake.set_memory(1 << 30)
        fake.fail("cuMemAlloc_v2", 2, OUT_OF_MEMORY)
        s = shots(64)
        assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert fake.counts()["managed_allocations"] == 1
        assert counters(d) == (False, 0, 1, 0)

        # Out of memory during a batch releases the workspace; the next batch allocates it again.
        fake.fail("cuLaunchKernel", 1, OUT_OF_MEMORY)
        s = shots(20)
        assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert counters(d) == (False, 1, 2, 0)
        assert fake.counts()["device_allocations"] == 3 and fake.counts()["managed_allocations"] == 0
        before = allocs()
        assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert allocs() == before + 4 and counters(d) == (False, 0, 2, 0)
        del d
        assert fake.live() == 0, fake.counts()
        """
    )


@needs_fake
def test_thresholds_breaker_probe_and_reset():
    run_fake(
        """
        # Size rule: 8 shots and 500 edges or 200,000 shot-qubits.
        small = [[0, 1], [1, 2]]
        for checks, n_qubits, n, gpu in [
            (CHECKS, None, 7, False), (CHECKS, None, 8, True),
            (small, 25000, 8, True), (small, 24999, 8, False), (small, 24999, 9, True),
        ]:
            d = vd.CUDABatchDecoder(checks, n_qubits=n_qubits)
            before = len(fake.launches())
            s = (rng.random((n, len(checks))) < 0.3).astype(np.uint8)
            out = d.batch_decode(s)
            assert np.array_equal(out, vd.CPUBatchDecoder(checks, n_qubits=n_qubits).batch_decode_par(s))
            assert (len(fake.launches()) > before) == gpu, (len(checks), n_qubits, n)
        del d

        # Three failed batches degrade; the next nine decode on the processor, the tenth probes.
        d = vd.CUDABatchDecoder(CHECKS)
        fake.fail("cuLaunchKernel", 1, LAUNCH_FAILED, times=3)
        for i in range(3):
            s = shots(10)
            assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert counters(d) == (True, 3, 3, 0)
        launches = len(fake.launches())
        for i in range(9):
            s = shots(10 if i % 2 else 2)
            assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert len(fake.launches()) == launches and counters(d) == (True, 3, 3, 0)
        s = shots(2)   # the probe runs whatever the batch size
        assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert len(fake.launches()) == launches + 1
        assert counters(d) == (False, 0, 3, 1)

        # A device-unavailable failure degrades at once; reset keeps the recoveries.
        fake.fail("cuCtxSetCurrent", 1, DEVICE_UNAVAILABLE)
        s = shots(10)
        assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert counters(d) == (True, 3, 4, 1)
        assert d.reset() is None
        assert counters(d) == (False, 0, 0, 1)
        s = shots(10)
        assert np.array_equal(d.batch_decode(s), REF.batch_decode_par(s))
        assert len(fake.launches()) == launches + 2

        # A failed probe counts, without touching the streak.
        fake.fail("cuLaunchKernel", 1, LAUNCH_FAILED, times=13)
        for i in range(13):
            d.batch_decode(shots(10))
        assert counters(d) == (True, 3, 4, 1)
        del d
        assert fake.live() == 0, fake.counts()
        """
    )


@needs_fake
def test_device_selection_and_construction_failures_leave_nothing():
    run_fake(
        """
        import pytest
        fake.set_devices(2, 7, 5)
        for value, name in [("+1", "Velmor Fake GPU 1"), ("1", "Velmor Fake GPU 1"), ("-1", "Velmor Fake GPU 0"),
                            ("a", "Velmor Fake GPU 0"), ("", "Velmor Fake GPU 0"), (" 1", "Velmor Fake GPU 0"),
                            ("99999999999999999999", "Velmor Fake GPU 0")]:
            os.environ["VELMOR_CUDA_DEVICE_ID"] = value
            d = vd.CUDABatchDecoder([[0, 1], [1, 2]])
            assert d.device_name == name and d.compute_capability == (7, 5), value
        del d
        os.environ["VELMOR_CUDA_DEVICE_ID"] = "2"
        with pytest.raises(RuntimeError) as e:
            vd.CUDABatchDecoder([[0, 1]])
        assert str(e.value) == "CUDA device_id 2 out of range (found 2 devices)"
        del os.environ["VELMOR_CUDA_DEVICE_ID"]
        fake.set_devices(0)
        with pytest.raises(RuntimeError) as e:
            vd.CUDABatchDecoder([[0, 1]])
        assert str(e.value) == "No CUDA device found"
        fake.set_devices(1)
        for entry, nth, text in [
            ("cuCtxCreate_v2", 1, "cuCtxCreate failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"),
            ("cuModuleGetFunction", 1, "cuModuleGetFunction failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"),
            ("cuMemcpyHtoD_v2", 3, "cuMemcpyHtoD(edge_q) failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"),
            ("cuDeviceComputeCapability", 1,
             "cuDeviceComputeCapability failed: CUDA_ERROR_OUT_OF_MEMORY (out of memory)"),
        ]:
            fake.fail(entry, nth, OUT_OF_MEMORY)
            with pytest.raises(RuntimeError) as e:
                vd.CUDABatchDecoder(CHECKS)
            assert str(e.value) == text
            assert fake.live() == 0, (entry, fake.counts())
        with pytest.raises(RuntimeError, match="hyperedge"):
            vd.CUDABatchDecoder([[0, 1], [0, 2], [0, 3]])
        with pytest.raises(RuntimeError, match=r"^qubit_weights length 1 != n_qubits 2$"):
            vd.CUDABatchDecoder([[0, 1]], edge_weights=[1.0])
        assert fake.live() == 0, fake.counts()
        """
    )


@needs_fake
def test_bound_to_the_creating_thread():
    run_fake(
        """
        import sys
        d = vd.CUDABatchDecoder(CHECKS)
        errors = []
        def use():
            for call in (lambda: d.batch_decode(shots(8)), lambda: d.n_qubits, d.reset, lambda: d.is_degraded):
                try:
                    call()
                    errors.append("no error")
                except BaseException as e:
                    errors.append((type(e).__name__, str(e)))
        t = threading.Thread(target=use)
        t.start(); t.join()
        assert errors == [("InternalFailure", "PyCUDABatchDecoder is unsendable, but sent to another thread")] * 4, errors
        assert vd.CUDABatchDecoder.is_available()   # no instance, any thread

        # Released on another thread: reported, and the engine is left alone.
        reports = []
        sys.unraisablehook = lambda u: reports.append(str(u.exc_value))
        d.batch_decode(shots(16))
        holder = [d]
        del d
        t = threading.Thread(target=holder.clear)
        t.start(); t.join()
        assert reports == ["PyCUDABatchDecoder is unsendable, but is being dropped on another thread"], reports
        assert fake.counts()["contexts"] == 1 and fake.counts()["device_allocations"] == 7
        """
    )


@pytest.mark.parametrize(
    "variant,want",
    [
        ("absent", r"^GPU runtime symbol cuMemHostAlloc: .*undefined symbol: cuMemHostAlloc"),
        ("null", r"^GPU runtime symbol cuMemHostAlloc: symbol resolved to null$"),
    ],
)
def test_a_driver_lacking_an_unused_entry_point_is_refused(variant, want):
    lib_dir = FAKE_DIR.parent / f"fake_cuda_host_alloc_{variant}"
    if not (lib_dir / "libcuda.so.1").exists():
        pytest.skip("fake driver not built")
    available, message = constructor_outcome(lib_dir)
    assert not available
    assert re.match(want, message), message
