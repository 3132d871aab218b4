"""The tool server as a process: request lines in, response lines out."""
import json
import os
import signal
import sys

import anyio
import pytest

from server_process import HANG_GUARD, Server

LIMIT = 10_485_760


def request(id_json, method, extra=""):
    return f'{{"jsonrpc":"2.0","id":{id_json},"method":"{method}"{extra}}}\n'.encode()


def pong(id_json):
    return f'{{"jsonrpc":"2.0","id":{id_json},"result":{{}}}}'.encode()


def error(id_json, code, message):
    return (f'{{"jsonrpc":"2.0","id":{id_json},"error":{{"code":{code},"message":'.encode()
            + json.dumps(message, ensure_ascii=False).encode() + b"}}")


def parse_error(text):
    return error("null", -32700, "Parse error: " + text)


def padded_ping(id_json, size, newline=True):
    """A ping request of exactly `size` bytes, its newline included when there is one."""
    head = f'{{"jsonrpc":"2.0","id":{id_json},"method":"ping","pad":"'.encode()
    tail = b'"}\n' if newline else b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


INITIALIZE = (b'{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",'
              b'"serverInfo":{"name":"velmor-decoder-v3","version":"1.0.0"}}}')

# request line -> exact response line, or None when nothing may be sent
TABLE = [
    # methods
    (request(1, "initialize", ',"params":{"protocolVersion":"2025-06-18","capabilities":{}}'), INITIALIZE),
    (request(7, "ping"), pong(7)),
    (b'{"jsonrpc":"2.0","method":"ping"}\n', None),
    (request("null", "ping"), None),
    (request(3, "notifications/initialized"), None),
    (b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n', None),
    (request('"a"', "resources/list"), error('"a"', -32601, "Method not found: resources/list")),
    (b'{"jsonrpc":"2.0","method":"resources/list"}\n', None),
    (b'{"jsonrpc":"1.0","id":2,"method":"ping"}\n', pong(2)),
    (request(4, "tools/call", ',"params":{"name":"Decode_Syndrome"}'),
     error(4, -32601, "Unknown tool: Decode_Syndrome")),
    (request(5, "tools/call"), error(5, -32601, "Unknown tool: ")),
    # every id kind comes back as it was sent
    (request('"req-1"', "ping"), pong('"req-1"')),
    (request(-3, "ping"), pong(-3)),
    (request(2.5, "ping"), pong(2.5)),
    (request('{"z":1,"a":[null]}', "ping"), pong('{"a":[null],"z":1}')),
    (request("[1,\"x\"]", "ping"), pong('[1,"x"]')),
    (request("true", "ping"), pong("true")),
    # framing: blank lines, carriage returns, bytes that are not UTF-8
    (b"\n", None),
    (b"  \t\r\n", None),
    (b'{"jsonrpc":"2.0","id":8,"method":"ping"}\r\n', pong(8)),
    (b"\xff\xfe\n", parse_error("expected value at line 1 column 1")),
    (b'{"jsonrpc":"2.0","id":"\xff","method":"ping"}\n', pong('"\ufffd"')),
    # parse errors, duplicate fields and the array form
    (b"{}\n", parse_error("missing field `jsonrpc` at line 1 column 2")),
    (b"stop\n", parse_error("expected value at line 1 column 1")),
    (b"42\n", parse_error("invalid type: integer `42`, expected struct JsonRpcRequest at line 1 column 2")),
    (b'{"jsonrpc":"2.0","id":1,"method":"ping"}{}\n', parse_error("trailing characters at line 1 column 41")),
    (b'{"jsonrpc":"2.0","id":1,"id":2,"method":"ping"}\n', parse_error("duplicate field `id` at line 1 column 29")),
    (b'{"jsonrpc":"2.0","id":1,"method":"ping","method":"x"}\n',
     parse_error("duplicate field `method` at line 1 column 49")),
    (b'["2.0",9,"ping",null]\n', pong(9)),
    (b'["2.0",9,"ping"]\n',
     parse_error("invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 16")),
    (b'[{"jsonrpc":"2.0","id":1,"method":"ping"}]\n',
     parse_error("invalid type: map, expected a string at line 1 column 41")),
    # line limit: exactly the limit is served, one byte more is refused
    (padded_ping(10, LIMIT), pong(10)),
    (padded_ping(11, LIMIT + 1), error("null", -32600, "Request exceeds max_content_length (10485760 bytes)")),
    # nesting: 128 levels pass, deeper is refused and the process lives on
    (request("[" * 127 + "]" * 127, "ping"), pong("[" * 127 + "]" * 127)),
    (b"[" * 129 + b"]" * 129 + b"\n", parse_error("recursion limit exceeded at line 1 column 129")),
    (b"[" * 1_000_000 + b"\n", parse_error("recursion limit exceeded at line 1 column 129")),
    (request(12, "ping"), pong(12)),
]


def test_request_lines_and_exact_responses():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two processors so that a line and its follower never fill the queue")
    server = Server(cpus=set(cpus[:2]))
    for k, (line, expected) in enumerate(TABLE):
        if expected is None:
            # A line that must stay unanswered, then a ping whose answer comes first.
            server.send(line + request(f'"after-{k}"', "ping"))
            assert server.next_line() == pong(f'"after-{k}"'), line[:80]
        else:
            server.send(line)
            assert server.next_line() == expected, line[:80]
    rest, err, code = server.finish()
    assert rest == [] and err == b"None" and code == 0


def test_tools_list_is_the_catalogue_of_thirteen_tools():
    server = Server()
    server.send(request(1, "tools/list") + request(2, "tools/list"))
    first, second = server.next_line(), server.next_line()
    rest, _, code = server.finish()
    assert rest == [] and code == 0
    a, b = json.loads(first), json.loads(second)
    assert a["result"] == b["result"]
    tools = a["result"]["tools"]
    assert [t["name"] for t in tools] == [
        "decode_syndrome", "batch_decode", "decode_hyperedge", "decode_syndrome_blossom", "batch_decode_blossom",
        "decode_syndrome_cascade", "benchmark_decoder", "run_ler_benchmark", "get_decoder_info",
        "get_backend_health", "clear_decoder_cache", "get_server_env", "recommend_decoder"]
    assert "\u2014" in tools[0]["inputSchema"]["properties"]["bp_method"]["description"]
    for t in tools[7:12]:
        assert t["inputSchema"] == {"properties": {}, "type": "object"}
    assert "required" not in tools[12]["inputSchema"]
    assert tools[1]["inputSchema"]["required"] == ["check_to_qubits", "syndromes_flat", "batch_size"]


def test_end_of_input_drains_every_accepted_request():
    n = len(os.sched_getaffinity(0))  # the queue holds n lines: none of these can be refused
    server = Server()
    server.send(b"".join(request(i, "tools/list") for i in range(n - 1)) + b"\n \n" + request("null", "ping"))
    rest, err, code = server.finish()
    assert err == b"None" and code == 0
    responses = [json.loads(line) for line in rest]  # standard output holds response lines only
    assert sorted(r["id"] for r in responses) == list(range(n - 1))
    assert all(r["jsonrpc"] == "2.0" and len(r["result"]["tools"]) == 13 for r in responses)


def test_ctrl_c_from_a_terminal_ends_the_server_after_its_answers():
    # Input stays open, as at a terminal.  The line without its newline is not a request yet:
    # stopping drops it, where the end of input would have served it.
    server = Server()
    server.send(request(1, "ping"))
    assert server.next_line() == pong(1)
    server.send(request(2, "ping")[:-1])
    server.proc.send_signal(signal.SIGINT)
    code = server.proc.wait(timeout=HANG_GUARD)
    err = server.proc.stderr.read()
    assert code != 0
    assert b"Traceback" in err and err.rstrip().endswith(b"KeyboardInterrupt"), err
    assert server.lines.get(timeout=HANG_GUARD) is None  # nothing more was written
    server.proc.stdin.close()


def test_empty_input_returns_none_without_output():
    rest, err, code = Server().finish()
    assert rest == [] and err == b"None" and code == 0


def test_full_queue_is_answered_busy_with_one_worker():
    # One processor: one worker and a queue of one.  The first request takes
    # the worker a while to parse; the pings behind it overflow the queue.
    server = Server(cpus={min(os.sched_getaffinity(0))})
    slow = b'{"jsonrpc":"2.0","id":0,"method":"ping","params":[' + b"0," * 5_000_000 + b"0]}\n"
    assert len(slow) <= LIMIT
    pings = b"".join(request(i, "ping") for i in range(1, 31))
    server.send(slow + pings)
    rest, err, code = server.finish()
    assert err == b"None" and code == 0
    busy = [line for line in rest if line == error("null", -32603, "Server is busy; request queue is full") + b"\n"]
    answered = sorted(json.loads(line)["id"] for line in rest if line not in busy)
    assert len(busy) >= 1
    assert len(answered) + len(busy) == 31 and len(set(answered)) == len(answered)
    assert 0 in answered


def test_official_mcp_client_initialises_lists_and_pings():
    mcp = pytest.importorskip("mcp")
    from mcp.client.stdio import StdioServerParameters, stdio_client

    params = StdioServerParameters(command=sys.executable, args=["-c", "import velmor_decoder_v3 as v; v.run_mcp_server()"],
                                   env=dict(os.environ))

    async def session():
        async with stdio_client(params, errlog=sys.stderr) as (read, write):
            async with mcp.ClientSession(read, write) as s:
                init = await s.initialize()
                tools = await s.list_tools()
                await s.send_ping()
                return init, tools

    init, tools = anyio.run(session)
    assert init.protocol_version == "2024-11-05"
    assert init.server_info.name == "velmor-decoder-v3" and init.server_info.version == "1.0.0"
    assert len(tools.tools) == 13
    by_name = {t.name: t for t in tools.tools}
    assert by_name["decode_syndrome"].input_schema["required"] == ["check_to_qubits", "syndrome"]
    assert by_name["decode_syndrome"].input_schema["properties"]["check_to_qubits"] == {
        "type": "array", "items": {"type": "array", "items": {"type": "integer"}}}
    assert by_name["recommend_decoder"].input_schema["properties"]["priority"] == {"type": "string"}


def test_entry_point_signature():
    import velmor_decoder_v3 as vd

    assert vd.run_mcp_server.__text_signature__ == "()"
    assert vd.run_mcp_server.__doc__ == "Python signature:\n```python\nrun_mcp_server()\n```"
    with pytest.raises(TypeError):
        vd.run_mcp_server(1)
