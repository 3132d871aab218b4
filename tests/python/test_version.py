"""The version is written once, in CMakeLists.txt; the module, the server and the reports all say it."""
import json
import pathlib
import re

import velmor_decoder_v3 as vd
from server_process import Server

ROOT = pathlib.Path(__file__).resolve().parents[2]


def cmake_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(velmor_decoder_v3\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text).group(1)


def server_version():
    with Server() as server:
        server.send('{"jsonrpc":"2.0","id":1,"method":"initialize",'
                    '"params":{"protocolVersion":"2025-06-18","capabilities":{}}}')
        return json.loads(server.next_line())["result"]["serverInfo"]["version"]


def test_module_server_and_report_say_the_project_version():
    report = json.loads(vd.BenchmarkSuite([[0, 1], [1, 2]], None, 1, 1, 0.1).run())
    assert {vd.__version__, server_version(), report["version"]} == {cmake_version()}
