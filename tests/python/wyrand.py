"""The wyrand stream written out from its definition, for tests that re-compute seeded draws."""

M64 = 2**64 - 1


def uniforms(seed):
    """The wyrand stream as uniforms in [0, 1); a value that rounds to 1.0 is drawn again."""
    s = seed
    while True:
        s = (s + 0x2D358DCCAA6C78A5) & M64
        t = s * (s ^ 0x8BB84B93962EACC9)
        v = ((t >> 64) ^ t) & M64
        u = float(v >> 1) * 2.0**-63
        if u < 1.0:
            yield u
