// Ambiguity-clustering decoder figures: per-shot latency against the error
// rate with the share of shots that reach clustering, and the worst cluster
// repair time at cluster sizes 12 to 20 (exhaustive and GF(2)), with the
// cost of testing every pattern in turn shown beside the constraint solve.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "bp/ambig_cluster.h"
#include "common/perf_harness.h"
#include "core/generators.h"
#include "core/test_codes.h"

using namespace velmor;

namespace {

using testing::syndrome_of;

bool valid(const CheckLists& checks, const std::vector<uint8_t>& out, const std::vector<uint8_t>& s) {
    return syndrome_of(checks, out) == s;
}

void latency_table(const char* name, const GeneratedCode& code, double threshold = 0.5) {
    std::printf("\n%s: %zu checks, %u qubits (error_rate = p, ambig_threshold %g, max_cluster_size 12)\n", name,
                code.checks.size(), code.n_qubits, threshold);
    std::printf("%8s %10s %10s %10s %10s %9s %9s %9s %9s\n", "p", "mean us", "p50 us", "p99 us", "max us",
                "BP ok", "clustered", "valid", "sweeps");
    const int shots = 4000;
    for (double p : {0.001, 0.005, 0.01, 0.02, 0.05, 0.1}) {
        auto core = build_ambig_cluster_core(code.checks, code.n_qubits, p, threshold, 12);
        AmbigScratch s;
        std::mt19937_64 rng(42);
        std::bernoulli_distribution flip(p);
        std::vector<double> times;
        int ok = 0;
        std::vector<uint8_t> out(code.n_qubits);
        for (int i = 0; i < shots; ++i) {
            std::vector<uint8_t> e(code.n_qubits);
            for (auto& b : e) b = flip(rng);
            auto syn = syndrome_of(code.checks, e);
            times.push_back(perf::time_once([&] { ambig_cluster_decode(core, syn, s, out); }) * 1e6);
            ok += valid(code.checks, out, syn);
        }
        const perf::Summary t = perf::summarize(std::move(times));
        std::printf("%8.3f %10.2f %10.2f %10.2f %10.2f %8.1f%% %8.1f%% %8.1f%% %9.1f\n", p, t.mean, t.p50, t.p99,
                    t.max, 100.0 * s.stats.bp_valid / shots,
                    100.0 * s.stats.clustered / shots, 100.0 * ok / shots,
                    static_cast<double>(s.stats.bp_sweeps) / shots);
    }
}

// Every pattern in turn, skipping those that cannot beat the best so far:
// the cost the constraint solve replaces.
std::optional<uint32_t> pattern_by_pattern(const std::vector<uint32_t>& masks, const std::vector<uint8_t>& rhs,
                                           unsigned n) {
    std::optional<uint32_t> best;
    int best_count = 65535;
    for (uint64_t q = 0; q < (uint64_t{1} << n); ++q) {
        const int pc = __builtin_popcountll(q);
        if (pc >= best_count) continue;
        bool pass = true;
        for (size_t r = 0; r < masks.size() && pass; ++r)
            pass = (__builtin_popcount(static_cast<uint32_t>(q) & masks[r]) & 1) == rhs[r];
        if (!pass) continue;
        best = static_cast<uint32_t>(q);
        best_count = pc;
        if (q == 0) break;
    }
    return best;
}

// One cluster of n qubits: k checks, each on a random subset of the qubits
// (a chain through all of them keeps the cluster connected).  With an
// infinite threshold every qubit is ambiguous.
CheckLists one_cluster_code(std::mt19937_64& rng, uint32_t n, uint32_t k) {
    CheckLists checks;
    for (uint32_t c = 0; c < k; ++c) {
        Check ch;
        ch.push_back(c % (n - 1));
        ch.push_back(c % (n - 1) + 1);
        for (uint32_t q = 0; q < n; ++q)
            if (rng() % 3 == 0) ch.push_back(q);
        checks.push_back(ch);
    }
    for (uint32_t q = 0; q + 1 < n; ++q) checks[q % k].insert(checks[q % k].end(), {q, q + 1});
    return checks;
}

void cluster_table() {
    std::printf("\nOne cluster of n qubits (infinite threshold): worst times over codes of n/4..n random checks\n");
    std::printf("and 40 syndromes each.  'BP only' decodes with threshold 0 (no repair); the two repair columns\n");
    std::printf("time the cluster's minimal-flip search alone on the same constraint rows: by solving them, and\n");
    std::printf("by testing every pattern in turn (skipping those that cannot beat the best so far).\n");
    std::printf("%4s %12s %16s %12s %14s %20s\n", "n", "BP only us", "exhaustive us", "GF(2) us", "solve us",
                "pattern-by-pattern us");
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (uint32_t n = 12; n <= 20; ++n) {
        std::mt19937_64 rng(n);
        double worst_bp = 0, worst_ex = 0, worst_gf2 = 0, worst_solve = 0, worst_literal = 0;
        for (uint32_t k : {n / 4, n / 2, 3 * n / 4, n}) {
            CheckLists checks = one_cluster_code(rng, n, k);
            auto bp = build_ambig_cluster_core(checks, n, 0.05, 0.0, n);
            auto ex = build_ambig_cluster_core(checks, n, 0.05, kInf, n);
            auto gf = build_ambig_cluster_core(checks, n, 0.05, kInf, 0);
            AmbigScratch s;
            std::vector<uint8_t> out(n);
            for (int t = 0; t < 40; ++t) {
                std::vector<uint8_t> e(n);
                for (auto& b : e) b = rng() % 2;
                auto syn = syndrome_of(checks, e);
                auto decode_us = [&](const AmbiguityClusterCore& core) {
                    return perf::time_once([&] { ambig_cluster_decode(core, syn, s, out); }) * 1e6;
                };
                worst_bp = std::max(worst_bp, decode_us(bp));
                worst_ex = std::max(worst_ex, decode_us(ex));
                worst_gf2 = std::max(worst_gf2, decode_us(gf));
                // The search itself, on the rows of the hard decision 0.
                std::vector<uint32_t> masks;
                std::vector<uint8_t> rhs;
                for (size_t c = 0; c < checks.size(); ++c) {
                    uint32_t m = 0;
                    for (uint32_t q : checks[c]) m ^= 1u << q;
                    masks.push_back(m);
                    rhs.push_back(syn[c]);
                }
                auto [solve_s, solved] = perf::timed([&] { return lightest_solution(masks, rhs, n); });
                worst_solve = std::max(worst_solve, solve_s * 1e6);
                if (t < 4) {
                    auto [literal_s, literal] = perf::timed([&] { return pattern_by_pattern(masks, rhs, n); });
                    worst_literal = std::max(worst_literal, literal_s * 1e6);
                    if (literal != solved) std::printf("  mismatch at n=%u\n", n);
                }
            }
        }
        std::printf("%4u %12.1f %16.1f %12.1f %14.2f %20.1f\n", n, worst_bp, worst_ex, worst_gf2, worst_solve,
                    worst_literal);
    }
}

}  // namespace

int main() {
    auto surface5 = generate_surface_code_checks(5);
    auto surface9 = generate_surface_code_checks(9);
    auto ring7 = generate_ring_code_checks(7);
    auto rep25 = generate_repetition_code_checks(25);
    // On loopy codes min-sum messages grow without bound, so beliefs leave
    // any threshold behind; on a chain BP settles and ties leave beliefs at 0.
    latency_table("repetition code d=25", *rep25);
    latency_table("surface code d=5", *surface5);
    latency_table("surface code d=9", *surface9);
    latency_table("ring code d=7", *ring7);
    // Every qubit ambiguous: every shot whose BP answer fails goes to clustering.
    latency_table("surface code d=5", *surface5, std::numeric_limits<double>::infinity());
    latency_table("ring code d=7", *ring7, std::numeric_limits<double>::infinity());
    cluster_table();
}
