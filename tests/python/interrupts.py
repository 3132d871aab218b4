"""A signal handler that raises while a long call keeps the interpreter lock.  The call has to run
the handler at one of its stop points and let the exception out of itself; a call that ignores
signals would only let the handler run once it returned, which a profile hook tells apart: the
hook sees the exception leave the call ("c_exception") only in the first case."""
import os
import signal
import sys
import time

import pytest


class Interrupted(Exception):
    pass


def interrupt(call, name, after=0.2):
    """Runs call() under an alarm whose handler raises Interrupted after `after` seconds, and
    asserts that Interrupted came out of the C function or method called `name`."""
    if "libtsan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("ThreadSanitizer delivers an asynchronous signal only when the thread next enters a "
                    "function it intercepts, which a compute loop may never do")
    def handler(signum, frame):
        raise Interrupted

    raised_by = []

    def profile(frame, event, arg):
        if event == "c_exception":
            raised_by.append(getattr(arg, "__name__", None))

    old_handler = signal.signal(signal.SIGALRM, handler)
    old_timer = signal.setitimer(signal.ITIMER_REAL, after)
    start = time.monotonic()
    try:
        sys.setprofile(profile)
        try:
            call()
        finally:
            sys.setprofile(None)
    except Interrupted:
        pass
    else:
        raise AssertionError(f"{name} returned")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old_handler)
        if old_timer[0] > 0:  # a hang guard's own alarm (pytest-timeout), re-armed for what was left of it
            left = max(old_timer[0] - (time.monotonic() - start), 1e-3)
            signal.setitimer(signal.ITIMER_REAL, left, old_timer[1])
    assert name in raised_by, f"Interrupted was raised after {name} returned, not out of it"


def replay_until(done, step, limit=10**7):
    """Calls step() until done() holds, at most `limit` times; returns the number of steps."""
    for n in range(limit):
        if done():
            return n
        step()
    raise AssertionError(f"no whole number of steps up to {limit} matches")
