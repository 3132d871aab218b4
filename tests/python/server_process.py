"""run_mcp_server in a child process: request lines in, response lines out."""
import os
import queue
import subprocess
import sys
import threading

SERVE = "import velmor_decoder_v3 as v; import sys; r = v.run_mcp_server(); sys.stderr.write(repr(r))"
HANG_GUARD = 120  # seconds; only to turn a hang into a failure


class Server:
    """The server, optionally limited to some processors; as a context it ends the process on a failure."""

    def __init__(self, cpus=None):
        preexec = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        self.proc = subprocess.Popen([sys.executable, "-c", SERVE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, data):
        """Bytes as they are; text as one line."""
        self.proc.stdin.write(data if isinstance(data, bytes) else data.encode() + b"\n")
        self.proc.stdin.flush()

    def next_line(self, timeout=HANG_GUARD):
        line = self.lines.get(timeout=timeout)
        assert line is not None and line.endswith(b"\n"), line
        return line[:-1]

    def finish(self):
        """Ends the input; returns the remaining output lines, standard error and the exit code."""
        self.proc.stdin.close()
        code = self.proc.wait(timeout=HANG_GUARD)
        rest = []
        while (line := self.lines.get(timeout=HANG_GUARD)) is not None:
            rest.append(line)
        return rest, self.proc.stderr.read(), code

    def __enter__(self):
        return self

    def __exit__(self, failure, *_):
        # A failed test may leave work running: end the process instead of waiting for it.
        if failure is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=HANG_GUARD)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        assert failure is not None or self.proc.returncode == 0, self.proc.returncode
