"""Latency quantiles and the absent metrics exporter."""
import subprocess
import sys
import textwrap

import pytest

import velmor_decoder_v3 as vd

EXPORTER_MESSAGE = (
    "Failed to start metrics server: metrics: built without the Prometheus exporter; rebuild with "
    "`--features prometheus` (or `grpc`/`full`) to enable the HTTP metrics endpoint"
)


@pytest.mark.parametrize("call", [
    lambda: vd.start_metrics_server(),
    lambda: vd.start_metrics_server("0.0.0.0:1"),
    lambda: vd.start_metrics_server(addr="anything"),
])
def test_start_metrics_server_always_fails(call):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == EXPORTER_MESSAGE


def test_start_metrics_server_checks_its_argument_type():
    with pytest.raises(TypeError) as info:
        vd.start_metrics_server(9090)
    assert info.value.__notes__ == ["while processing 'addr'"]


def test_quantiles_in_a_fresh_process():
    # The window is process-wide: a fresh interpreter shows the empty state and the
    # per-shot entries of batch calls.
    code = textwrap.dedent(
        """
        import numpy as np, velmor_decoder_v3 as vd
        assert vd.get_latency_quantiles() is None
        dec = vd.UnionFindDecoder([[0, 1], [1, 2]])
        dec.batch_decode(np.zeros((1000, 2), np.uint8))
        q = vd.get_latency_quantiles()
        assert isinstance(q, tuple) and len(q) == 3 and all(isinstance(x, float) for x in q)
        assert q[0] == q[1] == q[2] >= 0  # one sample
        assert vd.get_latency_quantiles() == q  # cached until a new sample arrives
        for _ in range(20):
            dec.decode(np.array([1, 0], np.uint8))
        p50, p90, p99 = vd.get_latency_quantiles()
        assert p50 <= p90 <= p99
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
