"""Bounds of the tool server seen through a live process: request lines in, response lines out."""
import json
import os
import re
import time

import pytest

from server_process import Server


@pytest.fixture
def server():
    with Server() as s:
        yield s


def call(id_, tool, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": id_, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}}, separators=(",", ":"))


def error_of(line):
    reply = json.loads(line)
    assert "result" not in reply, line[:200]
    return reply["id"], reply["error"]["code"], reply["error"]["message"]


def test_qubit_count_from_the_largest_index_obeys_the_qubit_limit(server):
    huge = {"check_to_qubits": [[0, 99999999]]}
    widest = {"check_to_qubits": [[4294967294]]}
    single = {"syndrome": [1]}
    batch = {"syndromes_flat": [1], "batch_size": 1}
    tools = [("decode_syndrome", single), ("decode_hyperedge", single), ("decode_syndrome_blossom", single),
             ("decode_syndrome_cascade", single), ("batch_decode", batch), ("batch_decode_blossom", batch),
             ("benchmark_decoder", {})]
    cases = []
    for tool, extra in tools:
        cases.append((tool, {**huge, **extra}, 100000000))
        cases.append((tool, {**widest, **extra}, 4294967295))
    for i, (tool, arguments, count) in enumerate(cases):
        server.send(call(i, tool, arguments))
        assert error_of(server.next_line()) == (
            i, -32602, f"{tool}: n_qubits too large ({count} > 1000000, from the largest qubit index)")
    # An explicit count within the limit leaves indices beyond it to the decoder, as before.
    server.send(call("n", "decode_syndrome_blossom", {"check_to_qubits": [[0, 1], [1, 99999999]], "n_qubits": 2,
                                                      "syndrome": [1, 1]}))
    reply = json.loads(server.next_line())
    assert reply["id"] == "n" and json.loads(reply["result"]["content"][0]["text"])["n_qubits"] == 2


def test_huge_benchmark_is_answered_within_30s_while_ping_is_answered():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two processors: one worker for the benchmark, one for ping")
    with Server(cpus=set(cpus[:2])) as server:
        # A repetition code of 1000 qubits, 10^6 samples at p = 0.5: about 30 CPU-hours of decodes.
        repetition = [[i, i + 1] for i in range(999)]
        server.send(call("bench", "benchmark_decoder",
                         {"check_to_qubits": repetition, "n_samples": 1000000, "phys_error": 0.5}))
        sent = time.monotonic()
        server.send('{"jsonrpc":"2.0","id":"ping","method":"ping"}')
        replies = {}
        while len(replies) < 2:
            line = server.next_line(timeout=max(0.0, sent + 30 - time.monotonic()) + 1)
            replies[json.loads(line)["id"]] = (line, time.monotonic() - sent)
        assert replies["ping"][0] == b'{"jsonrpc":"2.0","id":"ping","result":{}}'
        line, elapsed = replies["bench"]
        assert elapsed < 30, elapsed
        _, code, message = error_of(line)
        assert code == -32602
        assert re.fullmatch(r"benchmark_decoder: stopped at the 20s deadline after \d+ of 1000000 samples; "
                            r"lower n_samples or the code size", message), message


@pytest.mark.parametrize("id_text", [
    "123456789012345678901234567890", "-123456789012345678901234567890", "18446744073709551616",
    "-9223372036854775809", "1.5", "1e400", "-1E+400", "1e-400", "1E2", "-0", "0.10000000000000000001",
])
def test_numeric_ids_come_back_as_written(server, id_text):
    server.send(f'{{"jsonrpc":"2.0","id":{id_text},"method":"ping"}}')
    assert server.next_line() == f'{{"jsonrpc":"2.0","id":{id_text},"result":{{}}}}'.encode()
    server.send(f'{{"jsonrpc":"2.0","id":{id_text},"method":"tools/call","params":{{"name":"nope"}}}}')
    assert server.next_line() == (f'{{"jsonrpc":"2.0","id":{id_text},'
                                  '"error":{"code":-32601,"message":"Unknown tool: nope"}}').encode()
