"""BenchmarkSuite: seeded sampling, statistics, the Wilson interval and the report's layout."""
import json
import math

import pytest

import velmor_decoder_v3 as vd
from interrupts import interrupt
from wyrand import uniforms

KEYS = [
    "version", "decoder_type", "n_samples", "phys_error", "n_defects_mean", "latency_mean_us",
    "latency_p50_us", "latency_p99_us", "latency_min_us", "latency_max_us", "throughput",
    "n_unfaithful", "unfaithful_rate", "unfaithful_rate_wilson95", "timestamp",
]
Z = 1.959963984540054
Z2 = 3.8414588206941254


def repetition(d):
    return [[i, i + 1] for i in range(d - 1)]


def expected_defects(checks, n_qubits, n_samples, seed, p):
    draws = uniforms(seed)
    total = 0
    for _ in range(n_samples):
        err = [1 if p > next(draws) else 0 for _ in range(n_qubits)]
        total += sum(sum(err[q] for q in check if q < n_qubits) % 2 for check in checks)
    return total


def run(*args):
    text = vd.BenchmarkSuite(*args).run()
    return text, json.loads(text, object_pairs_hook=lambda pairs: dict(pairs) if pairs else {})


def half_up(x, k):
    return math.floor(abs(x) * 10**k + 0.5) / 10**k * (1 if x >= 0 else -1)


def wilson(p, n):
    d = 1 + Z2 / n
    centre = (p + Z2 / (2 * n)) / d
    half = Z * math.sqrt(p * (1 - p) / n + Z2 / (4 * n * n)) / d
    return [min(max(centre - half, 0.0), 1.0), min(max(centre + half, 0.0), 1.0)]


@pytest.mark.parametrize(
    "checks, n_qubits, n_samples, seed, p",
    [
        (repetition(6), None, 300, 7, 0.1),
        (repetition(3), 5, 200, 2**64 - 1, 0.3),  # qubits 3 and 4 in no check still draw
        ([[0, 1], [1, 9]], 2, 100, 0, 0.5),  # index 9 is beyond the qubit count: no error bit
        ([[0, 1, 2, 3], [2, 3, 4, 5]], None, 150, 99, 0.2),
    ],
)
def test_sampling_follows_the_seeded_stream(checks, n_qubits, n_samples, seed, p):
    _, report = run(checks, n_qubits, n_samples, seed, p)
    nq = n_qubits if n_qubits is not None else max(max(c) for c in checks) + 1
    total = expected_defects(checks, nq, n_samples, seed, p)
    assert total > 0
    assert report["n_defects_mean"] == half_up(total / n_samples, 3)
    # A second run of the same suite samples the same syndromes.
    suite = vd.BenchmarkSuite(checks, n_qubits, n_samples, seed, p)
    first, second = json.loads(suite.run()), json.loads(suite.run())
    assert first["n_defects_mean"] == second["n_defects_mean"] == report["n_defects_mean"]


def test_report_layout_and_consistent_statistics():
    text, report = run(repetition(5), None, 64, 3, 0.05)
    assert list(report) == KEYS
    lines = text.split("\n")
    assert lines[0] == "{" and lines[-1] == "}"
    assert [ln.split('"')[1] for ln in lines[1:-1] if ln.startswith('  "')] == KEYS
    # The two interval bounds stand on lines of their own.
    i = lines.index('  "unfaithful_rate_wilson95": [')
    assert lines[i + 1].startswith("    ") and lines[i + 1].endswith(",")
    assert lines[i + 3] == "  ],"
    assert report["version"] == "1.0.0"
    assert report["decoder_type"] == "Blossom"
    assert report["n_samples"] == 64 and report["phys_error"] == 0.05
    assert 0 < report["latency_min_us"] <= report["latency_p50_us"] <= report["latency_p99_us"]
    assert report["latency_p99_us"] <= report["latency_max_us"]
    assert report["latency_min_us"] <= report["latency_mean_us"] <= report["latency_max_us"]
    for key in KEYS[5:10]:
        assert report[key] == round(report[key], 3)
    # Throughput comes from the unrounded mean: within rounding of 1e6 / mean.
    mean = report["latency_mean_us"]
    lo, hi = 1e6 / (mean + 0.0005), 1e6 / max(mean - 0.0005, 0.001)
    assert math.floor(lo) - 1 <= report["throughput"] <= hi + 1
    assert report["n_unfaithful"] == 0 and report["unfaithful_rate"] == 0.0
    assert report["unfaithful_rate_wilson95"] == pytest.approx(wilson(0.0, 64), abs=1e-15)
    assert report["unfaithful_rate_wilson95"][0] <= 1e-15
    assert report["timestamp"].endswith("+00:00") and report["timestamp"][10] == "T"


def test_defaults_are_ten_thousand_samples_seed_42_and_one_percent():
    checks = repetition(4)
    _, report = run(checks, None, None, None)
    assert report["n_samples"] == 10000
    assert report["phys_error"] == 0.01
    assert report["decoder_type"] == "Blossom"
    assert report["n_defects_mean"] == half_up(expected_defects(checks, 4, 10000, 42, 0.01) / 10000, 3)


@pytest.mark.parametrize(
    "given, used, defects",
    [
        (2.5, 1.0, 2.0),  # every qubit in error: only the two end checks fire
        (-1.0, 0.0, 0.0),
        (float("nan"), 0.01, None),
        (float("inf"), 0.01, None),
    ],
)
def test_error_rate_is_sanitised(given, used, defects):
    checks = [[0], [0, 1], [1, 2], [2]]
    _, report = run(checks, None, 20, 5, given)
    assert report["phys_error"] == used
    if defects is not None:
        assert report["n_defects_mean"] == defects


def test_no_samples_reports_zeros_and_the_whole_interval():
    _, report = run(repetition(4), None, 0, 1, 0.1)
    assert report["n_samples"] == 0
    assert all(report[k] == 0 for k in KEYS[4:13])
    assert report["unfaithful_rate_wilson95"] == [0.0, 1.0]


@pytest.mark.parametrize(
    "args, exc, note",
    [
        (("x", None, 1, 1), TypeError, "check_to_qubits"),
        (([[0, 1]], -1, 1, 1), OverflowError, "n_qubits"),
        (([[0, 1]], None, "1", 1), TypeError, "n_samples"),
        (([[0, 1]], None, 1, 2**64), OverflowError, "seed"),
        (([[0, 1]], None, 1, 1, "p"), TypeError, "phys_error"),
    ],
)
def test_argument_errors_name_the_argument(args, exc, note):
    with pytest.raises(exc) as info:
        vd.BenchmarkSuite(*args)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_signature_and_required_arguments():
    assert vd.BenchmarkSuite.__text_signature__ == "(check_to_qubits, n_qubits, n_samples, seed, phys_error=None)"
    assert vd.BenchmarkSuite.run.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        vd.BenchmarkSuite([[0, 1]], None, 1)
    suite = vd.BenchmarkSuite(check_to_qubits=[[0, 1]], n_qubits=None, n_samples=2, seed=1, phys_error=0.5)
    assert json.loads(suite.run())["n_samples"] == 2


def test_a_raising_signal_handler_stops_a_run():
    suite = vd.BenchmarkSuite(repetition(5), 5, 3 * 10**6, 1)
    interrupt(suite.run, "run")
