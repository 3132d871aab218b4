"""Shows that a batch method releases the interpreter lock without timing threads: the batch
array is held for reading exactly while the method runs, so another thread that meets that
hold ran Python code during the decode."""
import threading

import numpy as np

import velmor_decoder_v3 as vd


def released_during(batch_call, syndromes, attempts=50):
    """Runs batch_call(syndromes) until a writer on another thread meets the array's hold;
    returns what the writer saw (the hold's message once the lock was released)."""
    writer = vd.UnionFindDecoder([[0, 1]])
    overlapping = syndromes.reshape(-1)[:2]
    seen, stop = [], threading.Event()

    def other():
        while not stop.is_set() and not seen:
            try:
                writer.decode_into(np.zeros(1, np.uint8), overlapping)
            except vd.InternalFailure as e:
                seen.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    try:
        for _ in range(attempts):
            batch_call(syndromes)
            if seen:
                break
    finally:
        stop.set()
        t.join()
    return seen
