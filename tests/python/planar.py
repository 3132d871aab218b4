"""One check type of a rotated planar code: weight-4 plaquettes inside, weight-2 checks on the
top and bottom rows, each check at its plaquette's position."""


def rotated_planar(d):
    checks, positions = [], []
    for r in range(d + 1):
        for c in range(d + 1):
            qs = [rr * d + cc for rr in (r - 1, r) for cc in (c - 1, c) if 0 <= rr < d and 0 <= cc < d]
            if (r + c) % 2 == 0 and (len(qs) == 4 or (len(qs) == 2 and r in (0, d))):
                checks.append(qs)
                positions.append((float(c), float(r)))
    return checks, positions, d * d
