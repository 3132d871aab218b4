// Space-time decode speed: latency and fallback rate by code, distance,
// rounds and error rate under phenomenological noise; build time and memory
// by number of rounds.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/perf_harness.h"
#include "core/generators.h"
#include "history/space_time_decoder.h"

using namespace velmor;
using perf::Clock;

namespace {

// Reads the second field of /proc/self/statm (resident pages) and converts it at 4096 bytes per
// page, so 2560 pages gives 10.0 MiB; if the file cannot be read, both fields stay 0 and the
// result is 0.
double rss_mib() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4096.0 / (1024.0 * 1024.0);
}

struct Code {
    const char* family;
    uint32_t d;
    CheckLists checks;
    uint32_t n_qubits;
};

Code make_code(bool ring, uint32_t d) {
    auto g = ring ? generate_ring_code_checks(d) : generate_repetition_code_checks(d);
    return {ring ? "ring" : "repetition", d, g->checks, g->n_qubits};
}

// R noisy rounds: data errors accumulate round by round, every measurement
// but the last flips with probability p (the last round is read exactly, so a
// residual with zero syndrome tells success from a logical failure).
void latency_row(const Code& c, uint64_t R, double p, std::mt19937_64& rng) {
    // Every check gets type 0, so the decoder holds a single lattice, and the same p serves as
    // both the data and the measurement probability.
    const size_t m = c.checks.size();
    auto built = build_space_time_decoder(c.checks, std::vector<uint8_t>(m, 0), std::nullopt, R,
                                          std::vector<double>(c.n_qubits, p), std::vector<double>(m, p));
    SpaceTimeDecoder& dec = *built;
    std::bernoulli_distribution flip(p);
    std::vector<double> us;
    uint64_t failures = 0;
    const auto start = Clock::now();
    std::vector<uint8_t> err(c.n_qubits), round(m);
    // Each row runs at least 50 shots, keeps going until 0.4 s have passed, and stops at 5000
    // shots.
    while ((us.size() < 50 || perf::seconds_since(start) < 0.4) && us.size() < 5000) {
        // Each shot starts from an empty window. The decoder is built fresh for each row and
        // clearing keeps the counters, so fallback_count adds up exactly this row's fallbacks.
        space_time_clear_history(dec);
        std::fill(err.begin(), err.end(), 0);
        for (uint64_t r = 0; r < R; ++r) {
            // Errors accumulate: in every round each qubit flips again with probability p, so the
            // error seen in round r includes all earlier flips.
            for (auto& e : err) e ^= flip(rng);
            for (size_t i = 0; i < m; ++i) {
                uint8_t s = 0;
                for (uint32_t q : c.checks[i]) s ^= err[q];
                // The measurement flip is skipped only for the last round (r = R - 1); with R = 1
                // the single round is read exactly.
                round[i] = s ^ (r + 1 < R ? flip(rng) : 0);
            }
            (void)space_time_push_round(dec, round);
        }
        const auto decoded = perf::timed([&] { return space_time_decode(dec); });
        const auto& corr = decoded.value;
        us.push_back(decoded.seconds * 1e6);
        bool residual = false;
        // A shot counts as a failure whenever the correction differs from the accumulated error at
        // any qubit.
        for (uint32_t q = 0; q < c.n_qubits; ++q) residual |= (err[q] ^ corr[q]) != 0;
        failures += residual;
    }
    const double shots = static_cast<double>(us.size());
    const perf::Summary t = perf::summarize(us);
    // The fallback and logical columns are divided by this row's shot count.
    std::printf("%-10s %3u %5zu %4lu %6.3f %6zu %10.1f %10.1f %10.1f %9.4f %9.4f\n", c.family, c.d, m,
                static_cast<unsigned long>(R), p, us.size(), t.mean, t.p50, t.p99,
                dec.fallback_count.load() / shots, failures / shots);
}

void build_row(const Code& c, uint64_t R) {
    const size_t m = c.checks.size();
    const double before = rss_mib();
    auto [build_s, built] = perf::timed([&] {
        return build_space_time_decoder(c.checks, std::vector<uint8_t>(m, 0), std::nullopt, R,
                                        std::vector<double>(c.n_qubits, 0.01), std::vector<double>(m, 0.01));
    });
    const double build_us = build_s * 1e6;
    const double after_build = rss_mib();
    // The first decode with a defect computes the boundary trees (kept) and
    // sizes this thread's search arrays (kept).
    std::vector<uint8_t> round(m, 0);
    // A single defect at check 0 forces the first decode to search. That first decode builds and
    // keeps the boundary trees, so the second decode shows the cost once they are cached.
    round[0] = 1;
    (void)space_time_push_round(*built, round);
    const double first_us = perf::time_once([&] { (void)space_time_decode(*built); }) * 1e6;
    const double second_us = perf::time_once([&] { (void)space_time_decode(*built); }) * 1e6;
    std::printf("%-10s %3u %5zu %8lu %12.1f %14.2f %14.1f %14.2f %12.1f\n", c.family, c.d, m,
                static_cast<unsigned long>(R), build_us, after_build - before, first_us, rss_mib() - before,
                second_us);
}

}  // namespace

int main(int argc, char** argv) {
    // A fixed seed makes the sampled errors the same on every run.
    std::mt19937_64 rng(2024);
    // The arguments are the family ("ring", anything else means repetition), d, R and p. Ten rows
    // are printed for the same code, all sharing one rng.
    if (argc == 5) {  // one row: code d R p
        const Code c = make_code(std::string(argv[1]) == "ring", static_cast<uint32_t>(std::stoul(argv[2])));
        for (int i = 0; i < 10; ++i) latency_row(c, std::stoull(argv[3]), std::stod(argv[4]), rng);
        return 0;
    }
    std::printf("decode latency (us) and fallback / logical-failure rates, phenomenological noise p (data and "
                "measurement), last round exact\n");
    std::printf("%-10s %3s %5s %4s %6s %6s %10s %10s %10s %9s %9s\n", "code", "d", "m", "R", "p", "shots",
                "mean", "p50", "p99", "fallback", "logical");
    for (bool ring : {false, true}) {
        const std::vector<uint32_t> ds = ring ? std::vector<uint32_t>{3, 5, 7, 9} : std::vector<uint32_t>{5, 11, 21, 41};
        for (uint32_t d : ds) {
            const Code c = make_code(ring, d);
            for (uint64_t R : {1u, 5u, 20u})
                for (double p : {0.001, 0.01, 0.05}) latency_row(c, R, p, rng);
        }
    }
    std::printf("\nbuild time and memory by rounds (memory = resident-set growth in MiB; the first decode "
                "computes and keeps the boundary trees)\n");
    std::printf("%-10s %3s %5s %8s %12s %14s %14s %14s %12s\n", "code", "d", "m", "R", "build_us", "build_MiB",
                "1st_decode_us", "after_1st_MiB", "2nd_dec_us");
    const Code rep = make_code(false, 21);
    const Code ring = make_code(true, 9);
    // Only one round is ever pushed, so the memory columns reflect the build and the boundary
    // trees, not a full history.
    for (uint64_t R : {1u, 5u, 20u, 100u, 1000u, 10000u, 100000u}) build_row(rep, R);
    for (uint64_t R : {1u, 5u, 20u, 100u, 1000u, 10000u}) build_row(ring, R);
    return 0;
}
