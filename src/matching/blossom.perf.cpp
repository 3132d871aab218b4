// Blossom decoder and dense matcher figures.
//   perf_blossom [quick]
// Part 1: planar codes (one check type), i.i.d. bit flips: single-shot
// latency on one thread, batch throughput on the process-wide pool, and the
// share of shots that took the >40-defect solver path or needed repair.
// Part 2: the dense matcher on random graphs, n = 10 .. 2000: time per call
// and the memory its per-thread workspace and transformation use.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/parallel.h"
#include "common/perf_harness.h"
#include "matching/blossom.h"
#include "matching/matching_solver.h"
#include "matching/mwpm.h"
#include "core/test_codes.h"

using namespace velmor;

namespace {

// ru_maxrss is the peak resident size in kilobytes on Linux, so dividing by 1024 gives MiB; being
// a peak, the figure never falls from one printed row to the next.
long max_rss_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024;
}

void decoder_figures(bool quick) {
    std::printf("== blossom decoder, planar code (one check type), i.i.d. flips, %zu pool threads\n",
                pool_concurrency());
    std::printf("%4s %7s %6s %7s %9s %9s %9s %12s %8s %8s\n", "d", "p", "shots", "defects", "mean_us", "p50_us",
                "p99_us", "batch_shot/s", ">40_%", "repair_%");
    const uint32_t distances[] = {5, 9, 13, 17, 21, 25};
    const double rates[] = {0.001, 0.003, 0.01, 0.02};
    for (uint32_t d : distances) {
        auto code = testing::planar_code(d);
        auto dec = build_blossom_decoder(code.checks, code.n_qubits, std::nullopt).value();
        for (double p : rates) {
            if (p > 0.01 && d != 25) continue;  // one heavier row to exercise the >40 path
            const size_t shots = quick ? 200 : (d <= 13 ? 4000 : 2000);
            // The seed is fixed per row, so each row reproduces its syndromes; for example d = 5,
            // p = 0.01 seeds 5000 + 100 = 5100.
            std::mt19937_64 rng(d * 1000 + static_cast<uint64_t>(p * 1e4));
            const auto flat = perf::iid_syndromes(code.checks, code.n_qubits, shots, p, rng);
            std::vector<double> lat;
            lat.reserve(shots);
            size_t solver = 0, repaired = 0, defects = 0;
            // The loop stops after s = 51, so it decodes 52 shots untimed and discards them, since
            // every row has at least 200 shots.
            for (size_t s = 0; s < shots; ++s) {  // warm-up pass, single thread
                (void)dec.decode(std::span<const uint8_t>(flat).subspan(s * dec.n_checks, dec.n_checks));
                if (s > 50) break;
            }
            // Each shot is timed on its own with an info record, so the per-shot defect count,
            // solver use and outcome can be summed alongside its latency.
            for (size_t s = 0; s < shots; ++s) {
                BlossomDecodeInfo info;
                auto row = std::span<const uint8_t>(flat).subspan(s * dec.n_checks, dec.n_checks);
                lat.push_back(perf::timed([&] { return blossom_decode(dec, dec.graph, row, &info); }).seconds * 1e6);
                defects += info.n_defects;
                solver += info.used_solver;
                // Every outcome other than Verified and NoDefects counts as a repair, so shots
                // that fell back past verification are all counted here.
                repaired += info.outcome != BlossomDecodeInfo::Outcome::Verified &&
                            info.outcome != BlossomDecodeInfo::Outcome::NoDefects;
            }
            // The latencies are moved into the summary, so lat is not used after this line.
            const perf::Summary us = perf::summarize(std::move(lat));
            // The whole batch of shots is decoded repeatedly for the given time, and each call
            // counts as shots decodes in the shots-per-second figure.
            const double throughput = perf::run_for(quick ? 0.05 : 0.5, [&] {
                                          auto r = blossom_batch_decode(dec, flat, shots);
                                          if (!r.ok()) std::printf("batch failed: %s\n", r.error().c_str());
                                      }).per_second(double(shots));
            std::printf("%4u %7.3f %6zu %7.2f %9.2f %9.2f %9.2f %12.0f %8.2f %8.2f\n", d, p, shots,
                        double(defects) / double(shots), us.mean, us.p50, us.p99, throughput,
                        100.0 * double(solver) / double(shots), 100.0 * double(repaired) / double(shots));
        }
    }
}

// Costs are drawn uniformly from 0 to 20 * 65536. In the sparse case each vertex draws degree / 2
// random partners, drops self-picks and may repeat a pair; each edge touches two vertices, so
// degree 12 gives an average degree close to 12.
std::vector<MwpmEdge> random_graph(std::mt19937_64& rng, uint64_t n, uint64_t degree) {
    std::vector<MwpmEdge> edges;
    std::uniform_int_distribution<int64_t> cost(0, 20 * 65536);
    // A complete graph is built whenever degree reaches n - 1; the caller passes n to force it,
    // giving n(n-1)/2 edges, for example 1,999,000 at n = 2000.
    if (degree >= n - 1) {
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = i + 1; j < n; ++j) edges.push_back({i, j, cost(rng)});
        return edges;
    }
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t t = 0; t < degree / 2; ++t) {
            uint64_t j = rng() % n;
            if (j != i) edges.push_back({std::min(i, j), std::max(i, j), cost(rng)});
        }
    return edges;
}

void dense_figures(bool quick) {
    std::printf("\n== dense matcher (min_weight_perfect_matching), one thread\n");
    std::printf("%6s %10s %8s %12s %14s %12s %12s\n", "n", "graph", "edges", "time_ms", "workspace_MiB",
                "transf_MiB", "maxrss_MiB");
    const uint64_t sizes[] = {10, 20, 40, 100, 200, 500, 1000, 2000};
    std::mt19937_64 rng(1);
    for (bool complete : {false, true}) {
        for (uint64_t n : sizes) {
            if (quick && n > 200) continue;
            auto edges = random_graph(rng, n, complete ? n : 12);
            const double ms = perf::run_for(0.2, [&] {
                                  auto mate = min_weight_perfect_matching(n, edges);
                                  (void)mate;
                              }, 1000).per_call() * 1e3;
            // At n = 10 there are 21 slots: 21 * 21 * 16 = 7056 plus 21 * 11 * 4 = 924 bytes,
            // about 0.008 MiB.
            double slots = 2.0 * double(n) + 1;
            // (2n+1)^2 table entries of 16 bytes, member rows of n+1 32-bit slots.
            double workspace = (slots * slots * 16 + slots * double(n + 1) * 4) / (1 << 20);
            // For a complete graph at n = 1000 this gives 8,000,000 + 499,500 * 24 = 19,988,000
            // bytes, about 19.1 MiB; a sparse graph counts 24 bytes per edge.
            double transform = complete ? (double(n) * n * 8 + double(n) * (n - 1) / 2 * 24) / (1 << 20)
                                        : double(edges.size()) * 24 / (1 << 20);
            std::printf("%6lu %10s %8zu %12.3f %14.1f %12.1f %12ld\n", (unsigned long)n, complete ? "complete" : "deg~12",
                        edges.size(), ms, workspace, transform, max_rss_mib());
        }
    }
    std::printf("\n== general solver (MatchingSolver) on the same sparse graphs, one thread\n");
    std::printf("%6s %8s %12s\n", "n", "edges", "time_ms");
    // These graphs are drawn anew from the continuing generator, with the same sizes and degree 12
    // as the sparse rows above.
    for (uint64_t n : sizes) {
        if (quick && n > 200) continue;
        auto edges = random_graph(rng, n, 12);
        std::vector<SolverEdge> se;
        for (auto& e : edges) se.push_back({e.u, e.v, 2 * e.cost});
        std::vector<uint64_t> virt{n - 1};
        const perf::Rate r = perf::run_for(0.2, [&] {
            // A new solver is created inside the timed call, so its construction is part of each
            // measurement.
            auto chosen = new_matching_solver()->solve(n, se, virt);
            (void)chosen;
        }, 1000);
        std::printf("%6lu %8zu %12.3f\n", (unsigned long)n, se.size(), r.per_call() * 1e3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Only a first argument exactly equal to "quick" shortens the run; any other argument gives
    // the full figures.
    bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
    decoder_figures(quick);
    dense_figures(quick);
    return 0;
}
