"""LERBenchmark: the generator, the nine rows and their layout, re-computed where cheap."""
import json
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import velmor_decoder_v3 as vd
from interrupts import interrupt

# ChaCha12, all-zero key and nonce, block 0 (the published reference keystream for 12 rounds).
ZERO_KEY_BLOCK0 = bytes.fromhex(
    "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
    "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"
)
KEYS = ["name", "distance", "phys_error", "shots", "velmor_ler", "blossom_ler",
        "velmor_errors", "blossom_errors", "noise_model"]
CASES = [
    ("Rotated Surface d=5, p=0.01", 0.01, 5, 10000),
    ("Rotated Surface d=7, p=0.005", 0.005, 7, 10000),
    ("Rotated Surface d=9, p=0.003", 0.003, 9, 10000),
    ("Empty syndrome (d=5)", 0.0, 5, 1000),
    ("High noise p=0.04 (d=5)", 0.04, 5, 10000),
    ("Large code d=13, p=0.006", 0.006, 13, 5000),
    ("Toric d=5, p=0.01", 0.01, 5, 5000),
    ("Unrotated Surface d=5, p=0.01", 0.01, 5, 5000),
    ("Color code d=3 (Steane [[7,1,3]]), p=0.01", 0.01, 3, 5000),
]
M32 = 0xFFFFFFFF
PINNED_BLOSSOM_ERRORS = [109, 49, 28, 0, 437, 34, 233, 106, 60]
# The nine cases train eight networks (about 45 s optimised, minutes under the sanitizers, where
# the C++ suite runs the cases end to end on the small codes instead).


def _rotl(x, n):
    return ((x << n) | (x >> (32 - n))) & M32


def chacha12_block(key, counter):
    """One 64-byte block straight from the ChaCha definition (12 rounds, 64-bit counter, zero nonce)."""
    init = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key))
    init += [counter & M32, counter >> 32, 0, 0]
    x = init[:]

    def quarter(a, b, c, d):
        x[a] = (x[a] + x[b]) & M32; x[d] = _rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & M32; x[b] = _rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & M32; x[d] = _rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & M32; x[b] = _rotl(x[b] ^ x[c], 7)

    for _ in range(6):
        quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14)
    return struct.pack("<16I", *[(a + b) & M32 for a, b in zip(x, init)])


def chacha12_draws(key):
    counter = 0
    while True:
        block = chacha12_block(key, counter)
        counter += 1
        yield from struct.unpack("<8Q", block)


def test_reference_block_and_first_draws():
    assert chacha12_block(bytes(32), 0) == ZERO_KEY_BLOCK0
    draws = chacha12_draws(bytes(32))
    assert next(draws) == 0x53F955076A9AF49B
    assert next(draws) == 0xD583265F12CE1F81


@pytest.fixture(scope="module")
def runs():
    """The nine cases, run once by LERBenchmark.run_all in a child interpreter and once by the
    tool in the server's process, side by side (each run keeps to one thread): its text, and
    the tool's rows (None without the MCP client)."""
    if any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("libasan", "libtsan")):
        pytest.skip("the full nine cases are too slow under the sanitizers")
    child = subprocess.Popen(
        [sys.executable, "-c", "import sys, velmor_decoder_v3 as vd; sys.stdout.write(vd.LERBenchmark().run_all())"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        try:
            from mcp_session import run_calls
        except pytest.skip.Exception:
            tool_rows = None
        else:
            (tool_rows,) = run_calls([("run_ler_benchmark", {"ignored": True})])
    except BaseException:
        child.kill()
        child.communicate()
        raise
    text, err = child.communicate()
    assert child.returncode == 0, err[-2000:]
    return text, tool_rows


@pytest.fixture(scope="module")
def rows_text(runs):
    return runs[0]


def test_rows_in_case_order_with_keys_in_record_order(rows_text):
    rows = json.loads(rows_text, object_pairs_hook=lambda pairs: pairs)
    assert [[k for k, _ in row] for row in rows] == [KEYS] * 9
    rows = json.loads(rows_text)
    assert [(r["name"], r["phys_error"], r["distance"], r["shots"]) for r in rows] == CASES
    for r in rows:
        assert r["noise_model"] == "code_capacity"
        assert r["blossom_ler"] == r["blossom_errors"] / r["shots"]
        assert r["velmor_ler"] == r["velmor_errors"] / r["shots"]
    assert [r["blossom_errors"] for r in rows] == PINNED_BLOSSOM_ERRORS
    empty = rows[3]
    assert (empty["velmor_errors"], empty["blossom_errors"], empty["velmor_ler"], empty["blossom_ler"]) == (0, 0, 0.0, 0.0)
    assert rows_text.startswith("[\n  {\n    \"name\": ")


def test_tool_answers_the_same_rows_in_another_run(runs):
    # The other run, in the server's process: the same errors, the same counts, in case order.
    rows_text, tool_rows = runs
    if tool_rows is None:
        pytest.skip("the MCP client (mcp) is not installed")
    assert tool_rows == json.loads(rows_text)


def test_steane_row_recomputed_with_an_independent_sampler(rows_text):
    # Sampling, syndromes, training calls and the logical test done here; only the decoders are shared.
    checks = [[3, 4, 5, 6], [1, 2, 5, 6], [0, 2, 4, 6]]
    threshold = int(0.01 * 2.0**64)
    blossom = vd.BlossomDecoder(checks, 7, None)
    hybrid = vd.HybridDecoder(checks, 7, gnn_hidden_size=16, gnn_n_layers=2)
    hybrid.train_bp(500, 3, 0.01, 20)
    draws = chacha12_draws(bytes(32))
    errors = {"blossom": 0, "velmor": 0}
    for _ in range(5000):
        err = np.array([1 if next(draws) < threshold else 0 for _ in range(7)], dtype=np.uint8)
        syndrome = np.array([err[c].sum() % 2 for c in checks], dtype=np.uint8)
        for key, decode in (("blossom", blossom.decode), ("velmor", hybrid.decode_hybrid)):
            errors[key] += int((decode(syndrome)[:3] != err[:3]).sum()) % 2
    row = json.loads(rows_text)[8]
    assert (row["blossom_errors"], row["velmor_errors"]) == (errors["blossom"], errors["velmor"])


def test_signatures():
    assert vd.LERBenchmark.__text_signature__ == "()"
    assert vd.LERBenchmark.run_all.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        vd.LERBenchmark(1)


def test_a_raising_signal_handler_stops_run_all():
    interrupt(vd.LERBenchmark().run_all, "run_all")
