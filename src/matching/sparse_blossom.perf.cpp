// Sparse blossom decoder figures, each beside the blossom decoder on the same
// shots.
//   perf_sparse_blossom [quick]
// 1. Per-shot latency against the number of defects (defects placed at
//    random checks), repetition and planar codes, one thread, and the share
//    of shots answered by the fallback.
// 2. i.i.d. bit flips: mean defects, latency, fallback rate.
// 3. Batch throughput on 1 .. 8 pool threads.
// 4. The nearest-defect report against the number of defects.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include <tbb/global_control.h>

#include "common/parallel.h"
#include "common/perf_harness.h"
#include "matching/blossom.h"
#include "matching/radix_search.h"
#include "matching/sparse_blossom.h"
#include "core/test_codes.h"

using namespace velmor;

namespace {

// Holds one test code with its sparse decoder; the blossom side of every comparison uses
// `sparse.fallback_decoder`, so both decoders always see the same graph.
struct Pair {
    const char* name;
    testing::TestCode code;
    SparseBlossomDecoder sparse;
};

// Builds with no weights, so every edge costs 1, and passes the code's own qubit count so it is
// taken as it is rather than derived from the largest index.
Pair make(const char* name, testing::TestCode code) {
    auto d = build_sparse_blossom_decoder(code.checks, code.n_qubits, std::nullopt).value();
    return {name, std::move(code), std::move(d)};
}

// Draws checks until k distinct ones are set, so a repeated draw does not count; the loop ends
// only when k <= n_checks, which is why callers skip larger k.
std::vector<uint8_t> placed_defects(std::mt19937_64& rng, uint64_t n_checks, size_t k) {
    std::vector<uint8_t> s(n_checks, 0);
    for (size_t placed = 0; placed < k;) {
        uint64_t c = rng() % n_checks;
        if (!s[c]) s[c] = 1, ++placed;
    }
    return s;
}

std::vector<uint8_t> iid_syndromes(std::mt19937_64& rng, const testing::TestCode& code, size_t shots, double p) {
    return perf::iid_syndromes(code.checks, code.n_qubits, shots, p, rng);
}

// Mean microseconds per shot of the sparse and the blossom decode over the
// same rows, and the sparse fallback share.
struct Timing {
    double sparse_us, blossom_us, fallback_pct;
};

// Times the sparse decode and then the blossom decode over the same rows of `flat`, each row
// n_checks bytes; the fallback share is taken from the timed sparse pass itself.
Timing time_rows(const SparseBlossomDecoder& d, const std::vector<uint8_t>& flat, size_t shots) {
    const size_t nc = d.n_checks;
    auto row = [&](size_t s) { return std::span<const uint8_t>(flat).subspan(s * nc, nc); };
    // Decodes up to 20 rows untimed first, so search-cache entries those shots fill on first use
    // are not billed to the timed loop.
    for (size_t s = 0; s < std::min<size_t>(shots, 20); ++s) (void)sparse_blossom_decode(d, row(s));  // warm-up
    uint64_t fallbacks = 0;
    // time_once gives seconds for the whole loop, so dividing by shots and scaling by 1e6 gives
    // microseconds per shot.
    double sparse = perf::time_once([&] {
        for (size_t s = 0; s < shots; ++s) {
            SparseDecodeInfo info;
            (void)sparse_blossom_decode(d, row(s), &info);
            fallbacks += info.fell_back();
        }
    }) / double(shots) * 1e6;
    double blossom = perf::time_once([&] {
        for (size_t s = 0; s < shots; ++s) (void)blossom_decode(d.fallback_decoder, d.fallback_decoder.graph, row(s));
    }) / double(shots) * 1e6;
    return {sparse, blossom, 100.0 * double(fallbacks) / double(shots)};
}

void latency_by_defects(std::vector<Pair>& codes, bool quick) {
    std::printf("== per-shot latency against the number of defects (random checks), one thread\n");
    std::printf("%-16s %7s %6s %11s %11s %7s %10s\n", "code", "defects", "shots", "sparse_us", "blossom_us", "ratio",
                "fallback_%");
    // Caps the task pool at one thread until this function returns, so the latencies are
    // single-threaded.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    std::mt19937_64 rng(1);
    for (auto& c : codes) {
        for (size_t k : {1, 2, 4, 8, 16, 32, 64}) {
            // Keeps k at most half the checks, so placing distinct defects stays possible and the
            // syndrome is not mostly defects.
            if (k > c.sparse.n_checks / 2) continue;
            // Fewer shots for more defects: k = 8 gives 4000 / (16 + 1) = 235 shots, and k = 64
            // gives 4000 / 1025 = 3, raised to the floor of 40.
            const size_t shots = quick ? 20 : std::max<size_t>(40, 4000 / (k * k / 4 + 1));
            std::vector<uint8_t> flat;
            for (size_t s = 0; s < shots; ++s) {
                auto syn = placed_defects(rng, c.sparse.n_checks, k);
                flat.insert(flat.end(), syn.begin(), syn.end());
            }
            Timing t = time_rows(c.sparse, flat, shots);
            std::printf("%-16s %7zu %6zu %11.2f %11.2f %7.2f %10.1f\n", c.name, k, shots, t.sparse_us, t.blossom_us,
                        t.sparse_us / t.blossom_us, t.fallback_pct);
        }
    }
}

void iid_noise(std::vector<Pair>& codes, bool quick) {
    std::printf("\n== i.i.d. bit flips, one thread\n");
    std::printf("%-16s %7s %6s %8s %11s %11s %7s %10s\n", "code", "p", "shots", "defects", "sparse_us", "blossom_us",
                "ratio", "fallback_%");
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    std::mt19937_64 rng(2);
    for (auto& c : codes)
        for (double p : {0.001, 0.01, 0.03}) {
            const size_t shots = quick ? 50 : 1000;
            auto flat = iid_syndromes(rng, c.code, shots, p);
            // Only bytes equal to 1 count as defects, matching the decoder's own test; the printed
            // figure is the mean per shot.
            size_t defects = static_cast<size_t>(std::count(flat.begin(), flat.end(), 1));
            Timing t = time_rows(c.sparse, flat, shots);
            std::printf("%-16s %7.3f %6zu %8.2f %11.2f %11.2f %7.2f %10.1f\n", c.name, p, shots,
                        double(defects) / double(shots), t.sparse_us, t.blossom_us, t.sparse_us / t.blossom_us,
                        t.fallback_pct);
        }
}

void batch_scaling(Pair& c, double p, bool quick) {
    const size_t shots = quick ? 200 : 4000;
    std::mt19937_64 rng(3);
    auto flat = iid_syndromes(rng, c.code, shots, p);
    std::printf("\n== batch throughput, %s, p = %.3f, %zu shots (pool: %zu threads available)\n", c.name, p, shots,
                pool_concurrency());
    std::printf("%7s %14s %8s %14s %8s\n", "threads", "sparse_shot/s", "speedup", "blossom_shot/s", "speedup");
    double base_sparse = 0, base_blossom = 0;
    for (size_t threads : {1, 2, 4, 8}) {
        // The cap lasts one loop pass, so each thread count is measured under its own limit.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        // Runs once untimed, then repeats the batch for a fixed wall-clock span (0.05 s quick, 0.5
        // s full) and turns the repeat rate into shots per second.
        auto rate = [&](auto&& run) {
            run();  // warm-up
            return perf::run_for(quick ? 0.05 : 0.5, run).per_second(double(shots));
        };
        double sparse = rate([&] { (void)sparse_blossom_batch_decode(c.sparse, flat, shots); });
        double blossom = rate([&] { (void)blossom_batch_decode(c.sparse.fallback_decoder, flat, shots); });
        // Thread count 1 is listed first, so both baselines are set before any speedup is divided
        // by them.
        if (threads == 1) base_sparse = sparse, base_blossom = blossom;
        std::printf("%7zu %14.0f %8.2f %14.0f %8.2f\n", threads, sparse, sparse / base_sparse, blossom,
                    blossom / base_blossom);
    }
}

void radix_report(Pair& c, bool quick) {
    std::printf("\n== k_nearest_via_radix, %s, k = 4, one thread\n", c.name);
    std::printf("%7s %10s %8s\n", "defects", "us/call", "pairs");
    std::mt19937_64 rng(4);
    for (size_t k : {2, 8, 32, 128}) {
        // Here k may reach n_checks, the most placed_defects can satisfy.
        if (k > c.sparse.n_checks) continue;
        std::vector<uint64_t> defects;
        auto s = placed_defects(rng, c.sparse.n_checks, k);
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i]) defects.push_back(i);
        // One untimed call fixes the pair count shown; the timed calls below repeat it on the same
        // defects with k = 4 nearest.
        size_t pairs = k_nearest_via_radix(c.sparse, defects, 4).value().size();
        const int reps = quick ? 5 : 200;
        const double seconds = perf::time_once([&] {
            for (int r = 0; r < reps; ++r) (void)k_nearest_via_radix(c.sparse, defects, 4);
        });
        std::printf("%7zu %10.2f %8zu\n", k, seconds / reps * 1e6, pairs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Any first argument other than exactly "quick" runs the full sizes.
    bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
    std::vector<Pair> codes;
    codes.push_back(make("repetition d=101", testing::repetition_code(101)));
    codes.push_back(make("planar d=9", testing::planar_code(9)));
    codes.push_back(make("planar d=17", testing::planar_code(17)));
    latency_by_defects(codes, quick);
    iid_noise(codes, quick);
    // codes[2] is the planar d=17 code, the largest of the three, used for both the batch and the
    // nearest-defect reports.
    batch_scaling(codes[2], 0.01, quick);
    radix_report(codes[2], quick);
    return 0;
}
