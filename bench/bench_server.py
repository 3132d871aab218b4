"""Tool server through run_mcp_server in a child process over pipes: parse plus
dispatch of a 10 MiB request line, the round trip of `ping`, and the decoding
tools on a planar d = 9 code (decode_syndrome cold and cached, batch_decode of
10^4 shots).

Run from the repository root: python bench/bench_server.py
References in the same run: Python's json.loads of the same line, and the same
decoders called directly from Python."""
import json
import os
import subprocess
import sys
import time

import numpy as np

import velmor_decoder_v3 as vd
from bench_common import planar_checks, sample_syndromes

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

    tools(round_trip)
    proc.stdin.close()
    proc.wait()


def call_line(i, tool, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                       "params": {"name": tool, "arguments": arguments}}, separators=(",", ":")).encode() + b"\n"


def tools(round_trip):
    checks, n = planar_checks(9)
    syndromes = sample_syndromes(checks, n, 10_000, 0.01, seed=7)
    one = syndromes[np.argmax(syndromes.sum(axis=1))]
    args = {"check_to_qubits": checks, "n_qubits": n, "syndrome": one.tolist()}
    print(f"planar d=9: {len(checks)} checks, {n} qubits")

    def per_call(fn, repeat):
        return min(fn() for _ in range(repeat))

    for family, make in (("unionfind", lambda: vd.UnionFindDecoder(checks, n)),
                         ("blossom", lambda: vd.BlossomDecoder(checks, n, [1.0] * n))):
        # Cold: a distance never asked before gives a new fingerprint, so a build.
        fresh = iter(range(100, 10_000))
        cold = per_call(lambda: round_trip(call_line(1, "decode_syndrome", dict(
            args, decoder_type=family, distance=next(fresh)))), 20)
        cached = per_call(lambda: round_trip(call_line(1, "decode_syndrome", dict(args, decoder_type=family))), 200)

        def direct_cold():
            t = time.perf_counter()
            make().decode(one)
            return time.perf_counter() - t
        dec = make()

        def direct_cached():
            t = time.perf_counter()
            dec.decode(one)
            return time.perf_counter() - t
        dc, dw = per_call(direct_cold, 20), per_call(direct_cached, 200)
        print(f"decode_syndrome {family:>9}: cold {cold * 1e6:8.1f} us (direct build+decode {dc * 1e6:8.1f} us), "
              f"cached {cached * 1e6:8.1f} us (direct decode {dw * 1e6:6.1f} us)")

    flat = syndromes.reshape(-1).tolist()
    for family, direct in (("blossom", vd.BlossomDecoder(checks, n, [1.0] * n)),
                           ("unionfind", vd.BatchDecoder(checks, n))):
        line = call_line(2, "batch_decode", {"check_to_qubits": checks, "n_qubits": n, "syndromes_flat": flat,
                                             "batch_size": len(syndromes), "decoder_type": family})
        tool = per_call(lambda: round_trip(line), 3)
        t = time.perf_counter()
        direct.batch_decode(syndromes)
        ref = time.perf_counter() - t
        print(f"batch_decode {family:>9}, 10^4 shots: tool {tool * 1e3:7.1f} ms ({tool / 1e4 * 1e6:6.2f} us/shot), "
              f"direct batch_decode {ref * 1e3:6.1f} ms ({ref / 1e4 * 1e6:5.2f} us/shot); ratio {tool / ref:5.1f}; "
              f"request line {len(line) / 2**20:.1f} MiB")


if __name__ == "__main__":
    if hasattr(os, "sched_getaffinity"):
        print(f"processors available: {len(os.sched_getaffinity(0))}")
    main()
