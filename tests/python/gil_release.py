"""Shows that a batch method releases the interpreter lock without timing threads: the batch
array is held for reading exactly while the method runs, so another thread that meets that
hold ran Python code during the decode.

The batch is repeated until the other thread has met the hold: a verdict never rests on the
scheduler running that thread within one batch. The bound on repeats is there only so that a
method that keeps the lock fails instead of looping forever."""
import threading

import numpy as np

import velmor_decoder_v3 as vd

ATTEMPTS = 2000
BORROWED = "The given array is already borrowed"


def _probe(syndromes):
    """A write into the batch array's last two bytes: None while the array is free (the bytes
    are then set to zero), else the hold's message."""
    writer = vd.UnionFindDecoder([[0, 1]])
    overlapping = syndromes.reshape(-1)[-2:]

    def probe():
        try:
            writer.decode_into(np.zeros(1, np.uint8), overlapping)
        except vd.InternalFailure as e:
            return str(e)
        return None
    return probe


def _repeat(batch_call, syndromes, other, done, attempts):
    """Runs batch_call(syndromes) until done() (at most `attempts` times) while other(calls)
    loops on another thread; calls[0] counts the batches begun."""
    calls, stop = [0], threading.Event()

    def loop():
        while not stop.is_set() and not done():
            other(calls)

    t = threading.Thread(target=loop)
    t.start()
    try:
        for _ in range(attempts):
            calls[0] += 1
            batch_call(syndromes)
            if done():
                break
    finally:
        stop.set()
        t.join()


def released_during(batch_call, syndromes, attempts=ATTEMPTS):
    """Runs batch_call(syndromes) until a writer on another thread meets the array's hold;
    returns what the writer saw (the hold's message once the lock was released). Outside
    the calls the writer zeroes the array's last two bytes."""
    probe, seen = _probe(syndromes), []

    def other(_calls):
        message = probe()
        if message is not None:
            seen.append(message)

    _repeat(batch_call, syndromes, other, lambda: bool(seen), attempts)
    return seen


def beside_batch(batch_call, syndromes, action, attempts=ATTEMPTS):
    """Runs batch_call(syndromes) until action() has run on another thread wholly inside one
    of the calls: the array's hold was met just before and just after it, and no call began
    in between (the count of calls is raised before each one starts). Returns [what action
    returned], or [] if that never happened. The action may also run outside the calls, so it
    must leave the object as it was; outside the calls the array's last two bytes are zeroed."""
    probe, result = _probe(syndromes), []

    def other(calls):
        begun = calls[0]
        if probe() != BORROWED:
            return
        value = action()
        if probe() == BORROWED and calls[0] == begun:
            result.append(value)

    _repeat(batch_call, syndromes, other, lambda: bool(result), attempts)
    return result
