"""Tool server: parse plus dispatch of a 10 MiB request line, and the round trip
of `ping`, through run_mcp_server in a child process over pipes.

Run from the repository root: python bench/bench_server.py
The reference in the same run is Python's own json.loads of the same line."""
import json
import os
import subprocess
import sys
import time

LIMIT = 10_485_760
SERVE = "import velmor_decoder_v3 as v; v.run_mcp_server()"


def ping_line(i, params=b"null"):
    return b'{"jsonrpc":"2.0","id":%d,"method":"ping","params":%s}\n' % (i, params)


def big_lines():
    numbers = b"[" + b"0," * ((LIMIT - 100) // 2 - 1) + b"0]"
    text = b'{"pad":"' + b"x" * (LIMIT - 100) + b'"}'
    nested = b"[" + b",".join([b'{"q":[1,2,3],"w":0.5}'] * ((LIMIT - 100) // 22)) + b"]"
    return {"5M integers": numbers, "10 MiB string": text, "470k small objects": nested}


def main():
    proc = subprocess.Popen([sys.executable, "-c", SERVE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = proc.stdout

    def round_trip(line):
        t = time.perf_counter()
        proc.stdin.write(line)
        proc.stdin.flush()
        out.readline()
        return time.perf_counter() - t

    # Ping round trip: one request in flight at a time.
    for i in range(200):
        round_trip(ping_line(i))
    times = sorted(round_trip(ping_line(i)) for i in range(2000))
    print(f"ping round trip: median {times[len(times) // 2] * 1e6:.1f} us, "
          f"p99 {times[int(len(times) * 0.99)] * 1e6:.1f} us ({len(times)} requests, one in flight)")

    empty = min(round_trip(ping_line(0, b"[]")) for _ in range(20))
    for name, params in big_lines().items():
        line = ping_line(1, params)
        assert len(line) <= LIMIT
        server = min(round_trip(line) for _ in range(5)) - empty
        t = time.perf_counter()
        json.loads(line)
        ref = time.perf_counter() - t
        mib = len(line) / 2**20
        print(f"{name:>18} ({mib:.1f} MiB): read+parse+dispatch {server * 1e3:7.1f} ms "
              f"({mib / server:6.1f} MiB/s); json.loads {ref * 1e3:7.1f} ms; ratio {server / ref:4.2f}")

    proc.stdin.close()
    proc.wait()


if __name__ == "__main__":
    if hasattr(os, "sched_getaffinity"):
        print(f"processors available: {len(os.sched_getaffinity(0))}")
    main()
