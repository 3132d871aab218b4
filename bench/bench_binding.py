"""The floor under every single-shot decode: import time and the cost of one trivial call
through the binding layer (argument parsing, conversion, result)."""
import statistics
import subprocess
import sys
import timeit


def import_time_ms(repeats=15):
    code = "import time; t=time.perf_counter(); import velmor_decoder_v3; print(time.perf_counter()-t)"
    base = "import time; t=time.perf_counter(); import numpy; print(time.perf_counter()-t)"
    ours, numpy_only = [], []
    for _ in range(repeats):
        ours.append(float(subprocess.check_output([sys.executable, "-c", "import numpy;" + code])))
        numpy_only.append(float(subprocess.check_output([sys.executable, "-c", base])))
    return statistics.median(ours) * 1e3, statistics.median(numpy_only) * 1e3


def per_call_ns(stmt, setup, number=200_000):
    best = min(timeit.repeat(stmt, setup, number=number, repeat=5))
    return best / number * 1e9


if __name__ == "__main__":
    ours, numpy_ms = import_time_ms()
    print(f"import velmor_decoder_v3 (numpy already loaded): {ours:.2f} ms   (import numpy alone: {numpy_ms:.2f} ms)")
    setup = "import velmor_decoder_v3 as vd; import numpy as np; f = lambda: None"
    rows = [
        ("python no-op lambda", "f()"),
        ("get_latency_quantiles()", "vd.get_latency_quantiles()"),
        ("py_estimate_distance([[0, 1]])", "vd.py_estimate_distance([[0, 1]])"),
        ("py_check_to_edges([[0, 1]])", "vd.py_check_to_edges([[0, 1]])"),
        ("syndrome_buffer_geometry(a)", "vd.syndrome_buffer_geometry(a)"),
    ]
    for name, stmt in rows:
        s = setup + "; a = np.zeros(64, np.uint8)"
        print(f"{name:<36}{per_call_ns(stmt, s):>10.0f} ns/call")
