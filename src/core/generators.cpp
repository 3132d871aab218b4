/*
 * Builds the check lists and qubit counts of small fixed codes, and returns a failure message
 * instead when the arguments are out of range. Sizes that grow as d*d go through square_qubits, so
 * every index stays below 2^32. The surface, toy and space-time generators are built from the two
 * torus plaquette families. The space-time code repeats both families once per round, with each
 * copy's indices shifted past the previous copy's.
 */
#include "core/generators.h"

#include <algorithm>
#include <string>

namespace velmor {
namespace {

constexpr uint64_t kU32Max = UINT32_MAX;

// d*d as a qubit count; beyond 32 bits the indices would wrap.
Result<uint32_t> square_qubits(uint32_t d) {
    // The product is taken in 64 bits so the test itself cannot wrap: d = 65535 gives 4294836225
    // and passes, while d = 65536 gives 2^32 and fails.
    uint64_t n = uint64_t{d} * d;
    if (n > kU32Max)
        return fail("distance " + std::to_string(d) + " is too large: distance * distance must be at most 4294967295");
    return static_cast<uint32_t>(n);
}

// Family A: plaquette by top-left corner (TL, TR, BL, BR).
void append_family_a(CheckLists& out, uint32_t d) {
    for (uint32_t r = 0; r < d; ++r) {
        // The row below, with row d - 1 wrapping to row 0; with d = 1 every index is 0.
        const uint32_t r1 = (r + 1) % d;
        for (uint32_t c = 0; c < d; ++c) {
            // Column d - 1 wraps to column 0: for d = 3, corner (0, 2) gives {2, 0, 5, 3}.
            const uint32_t c1 = (c + 1) % d;
            out.push_back({r * d + c, r * d + c1, r1 * d + c, r1 * d + c1});
        }
    }
}

// Family B: plaquette by bottom-right corner (BR, BL, TR, TL).
void append_family_b(CheckLists& out, uint32_t d) {
    // Adding d - 1 instead of subtracting 1 keeps h = 0 from underflowing: on d = 3 it gives row
    // 2, so the first check is {0, 2, 6, 8}.
    for (uint32_t h = 0; h < d; ++h) {
        const uint32_t h1 = (h + d - 1) % d;  // d <= 65535 here, no wrap
        for (uint32_t i = 0; i < d; ++i) {
            const uint32_t i1 = (i + d - 1) % d;
            out.push_back({h * d + i, h * d + i1, h1 * d + i, h1 * d + i1});
        }
    }
}

// Row k of the triangle holds k + 1 qubits, so k(k+1)/2 is the index of its first one. The product
// is formed in 64 bits, and callers keep the result within 32 bits.
uint32_t tri(uint32_t k) { return static_cast<uint32_t>(uint64_t{k} * (k + 1) / 2); }

}  // namespace

Result<GeneratedCode> generate_repetition_code_checks(uint32_t distance) {
    GeneratedCode g;
    g.n_qubits = distance;
    // Fewer than two qubits have no neighbouring pair, so d = 0 and 1 return empty check lists
    // with n_qubits equal to d.
    if (distance < 2) return g;
    g.checks.reserve(distance - 1);
    for (uint32_t i = 0; i + 1 < distance; ++i) g.checks.push_back({i, i + 1});
    return g;
}

Result<GeneratedCode> generate_ring_code_checks(uint32_t distance) {
    auto n = square_qubits(distance);
    if (!n) return Failure{n.error()};
    GeneratedCode g;
    g.n_qubits = *n;
    g.checks.reserve(*n);
    // The last qubit closes the cycle back to 0. For d = 1, n is 1 and the only check is {0, 0}; d
    // = 0 gives none.
    for (uint32_t i = 0; i < *n; ++i) g.checks.push_back({i, static_cast<uint32_t>((uint64_t{i} + 1) % *n)});
    return g;
}

Result<GeneratedCode> generate_surface_code_checks(uint32_t distance) {
    // The distance check comes before the size check, so d = 0 and 1 report kSurfaceDistanceError.
    if (distance < 2) return fail(kSurfaceDistanceError);
    auto n = square_qubits(distance);
    if (!n) return Failure{n.error()};
    GeneratedCode g;
    g.n_qubits = *n;
    g.checks.reserve(2 * size_t{*n});
    append_family_a(g.checks, distance);
    append_family_b(g.checks, distance);
    return g;
}

// Unlike the surface code there is no lower bound on distance: d = 0 gives no checks, and d = 1
// gives two copies of {0, 0, 0, 0}.
Result<GeneratedCode> generate_toy_code_checks(uint32_t distance) {
    auto n = square_qubits(distance);
    if (!n) return Failure{n.error()};
    GeneratedCode g;
    g.n_qubits = *n;
    g.checks.reserve(2 * size_t{*n});
    append_family_a(g.checks, distance);
    append_family_a(g.checks, distance);
    return g;
}

Result<GeneratedCode> generate_space_time_surface_code_checks(uint32_t distance, uint32_t rounds) {
    // Argument checks run before any size check, so (70000, 0) reports kSpaceTimeArgsError rather
    // than an overflow.
    if (distance < 2 || rounds == 0) return fail(kSpaceTimeArgsError);
    auto n = square_qubits(distance);
    if (!n) return Failure{n.error()};
    // Bounding rounds * n keeps every shift t * n, and every shifted index up to rounds * n - 1,
    // inside 32 bits.
    if (uint64_t{rounds} * *n > kU32Max)
        return fail("distance " + std::to_string(distance) + " and rounds " + std::to_string(rounds) +
                    " are too large: rounds * distance * distance must be at most 4294967295");
    CheckLists base;
    base.reserve(2 * size_t{*n});
    append_family_a(base, distance);
    append_family_b(base, distance);
    GeneratedCode g;
    g.n_qubits = rounds * *n;
    g.checks.reserve(base.size() * rounds);
    for (uint32_t t = 0; t < rounds; ++t) {
        // Copy t occupies qubits t*n to t*n + n - 1: for d = 2 and two rounds, {0, 1, 2, 3}
        // reappears as {4, 5, 6, 7}.
        const uint32_t shift = t * *n;
        for (const auto& c : base) {
            Check shifted(c);
            for (auto& q : shifted) q += shift;
            g.checks.push_back(std::move(shifted));
        }
    }
    return g;
}

Result<GeneratedCode> generate_triangular_color_code_4_8_8_checks(uint32_t distance) {
    // Parity and minimum are checked before size, so an even 100000 reports
    // kColorCodeDistanceError.
    if (distance % 2 == 0 || distance < 3) return fail(kColorCodeDistanceError);
    // 92683 is the smallest odd distance refused, since 92683 * 92684 / 2 = 4295115586.
    if (uint64_t{distance} * (uint64_t{distance} + 1) / 2 > kU32Max)
        return fail("distance " + std::to_string(distance) +
                    " is too large: distance * (distance + 1) / 2 must be at most 4294967295");
    GeneratedCode g;
    g.n_qubits = tri(distance);
    g.checks.reserve(size_t{distance - 2} * (distance - 1) / 2);
    for (uint32_t k = 0; k + 2 < distance; ++k) {
        const uint32_t t0 = tri(k), t1 = tri(k + 1), t2 = tri(k + 2);
        // Qubit j of row k, qubits j and j + 1 of row k + 1, and qubit j + 1 of row k + 2. For d =
        // 3 the single check is {0, 1, 2, 4}. The last row is reached only through t2 + j + 1 with
        // 1 <= j + 1 <= d - 2, so its first and last qubits appear in no check.
        for (uint32_t j = 0; j <= k; ++j) g.checks.push_back({t0 + j, t1 + j, t1 + j + 1, t2 + j + 1});
    }
    return g;
}

Result<GeneratedCode> generate_biconnected_qldpc_checks(uint32_t n_qubits, uint32_t degree) {
    if (n_qubits < 4 || degree < 2) return fail(kQldpcArgsError);
    // (i + 3j) mod N repeats with period N / gcd(N, 3): later j add nothing.
    const uint64_t N = n_qubits;
    // count caps degree at one period, so a degree such as UINT32_MAX costs no more than the
    // distinct residues it can reach.
    const uint64_t period = N % 3 == 0 ? N / 3 : N;
    const uint64_t count = std::min<uint64_t>(degree, period);
    GeneratedCode g;
    g.n_qubits = n_qubits;
    g.checks.reserve(n_qubits);
    for (uint64_t i = 0; i < N; ++i) {
        Check c;
        c.reserve(count);
        // The sum is formed in 64 bits, so i + 3j cannot wrap before the modulus. For N = 7,
        // degree 3 and i = 1 the values are {1, 4, 0}, sorted to {0, 1, 4}. For N = 6, count is 2
        // and i = 0 gives {0, 3}.
        for (uint64_t j = 0; j < count; ++j) c.push_back(static_cast<uint32_t>((i + 3 * j) % N));
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        g.checks.push_back(std::move(c));
    }
    return g;
}

}  // namespace velmor
