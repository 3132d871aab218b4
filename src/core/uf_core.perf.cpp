// Union-find decode speed: ns per shot by growth mode on repetition and
// planar codes, and batch throughput by thread count.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <random>
#include <vector>

#include <tbb/global_control.h>

#include "common/perf_harness.h"
#include "core/batch.h"
#include "core/decoder.h"
#include "core/uf_core.h"
#include "core/test_codes.h"

using namespace velmor;

// Every heap allocation of the program, so the warm decode loop can show it makes none.
static std::atomic<uint64_t> g_allocations{0};
// Counts each heap allocation, with a relaxed add because only the final total is read. A request
// for 0 bytes asks malloc for 1, so a distinct pointer comes back, and a failed malloc throws
// bad_alloc as operator new must.
void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both delete forms go to free, pairing with the malloc in the replaced operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// One scratch serves every shot of all three repetitions, so only the first decode grows its
// arrays. The best run's seconds are scaled to nanoseconds per shot: for example, 0.02 s over
// 20000 shots gives 1000 ns.
double ns_per_shot(const DecodingGraph& g, const std::vector<uint8_t>& syndromes, size_t shots,
                   uf_core::GrowthMode mode) {
    UfScratch scratch;
    std::vector<uint8_t> out(g.n_qubits);
    // Adding out[0] into a volatile keeps each decode's result observed, so the loop cannot be
    // dropped as having no effect.
    volatile uint8_t sink = 0;
    return perf::best_of(3, [&] {
        for (size_t s = 0; s < shots; ++s) {
            // Shot s reads bytes s*n_checks up to (s+1)*n_checks of the flat buffer, so
            // `syndromes` must hold shots*n_checks bytes.
            uf_core::decode_into_mode(g, std::span(syndromes).subspan(s * g.n_checks, g.n_checks), scratch, out,
                                      mode);
            sink = sink + out[0];
        }
    }) * 1e9 / shots;
}

// What a single Python decode pays besides the binding: a fresh UfScratch
// grown to the graph on every call.
double ns_per_shot_fresh(const DecodingGraph& g, const std::vector<uint8_t>& syndromes, size_t shots) {
    std::vector<uint8_t> out(g.n_qubits);
    volatile uint8_t sink = 0;
    return perf::best_of(3, [&] {
        for (size_t s = 0; s < shots; ++s) {
            // The scratch is built inside the loop, so every shot pays for growing a new record to
            // the graph.
            UfScratch scratch;
            decode_into_verified(g, std::span(syndromes).subspan(s * g.n_checks, g.n_checks), scratch, out);
            sink = sink + out[0];
        }
    }) * 1e9 / shots;
}

// Allocations per decode once one scratch has grown to the graph: warm up on
// every syndrome, then count over a second pass.
double warm_allocations_per_decode(const DecodingGraph& g, const std::vector<uint8_t>& syndromes, size_t shots) {
    UfScratch scratch;
    std::vector<uint8_t> out(g.n_qubits);
    auto pass = [&] {
        for (size_t s = 0; s < shots; ++s)
            uf_core::decode_into(g, std::span(syndromes).subspan(s * g.n_checks, g.n_checks), scratch, out);
    };
    // The first pass grows the scratch on every syndrome. Only the second pass is counted, and
    // `scratch` and `out` are allocated before `before` is read.
    pass();
    const uint64_t before = g_allocations.load();
    pass();
    return double(g_allocations.load() - before) / double(shots);
}

void mode_table(const char* family, const CheckLists& checks, uint32_t d, double p, std::mt19937_64& rng) {
    // A weighted twin of the same checks, with random per-qubit weights and hyperedges rejected.
    // It decodes the same syndromes for the "weighted" column.
    auto g = new_uf_decoder(checks, std::nullopt).value();
    auto w = build_uf_decoder(checks, std::nullopt, HyperedgePolicy::Reject,
                              testing::random_weights(rng, g.n_qubits))
                 .value();
    // Edges stand in for the work per shot; the floor of 1 keeps an edgeless graph from dividing
    // by zero. With 400 edges, 4000000/400 gives 10000 shots; with 10 edges, 400000 is clamped to
    // 20000.
    const uint64_t work = std::max<uint64_t>(1, g.edges.size());
    const size_t shots = std::clamp<size_t>(4000000 / work, 50, 20000);
    const auto syn = perf::iid_syndromes(checks, g.n_qubits, shots, p, rng);
    size_t defects = 0;
    // Adding the syndrome bytes gives the defect total that is averaged per shot below.
    for (uint8_t b : syn) defects += b;
    std::printf("%-11s d=%-4u nodes=%-6llu edges=%-6llu p=%.3f defects/shot=%6.2f  auto %9.0f  sparse %9.0f  dense %9.0f  weighted %9.0f  fresh-scratch %9.0f  warm allocs/decode %.3f\n",
                family, d, (unsigned long long)g.n_nodes, (unsigned long long)g.edges.size(), p,
                double(defects) / shots, ns_per_shot(g, syn, shots, uf_core::GrowthMode::Auto),
                ns_per_shot(g, syn, shots, uf_core::GrowthMode::Sparse),
                ns_per_shot(g, syn, shots, uf_core::GrowthMode::Dense),
                ns_per_shot(w, syn, shots, uf_core::GrowthMode::Auto), ns_per_shot_fresh(g, syn, shots),
                warm_allocations_per_decode(g, syn, shots));
}

void throughput(const char* family, const CheckLists& checks, uint32_t d, double p, size_t shots,
                std::mt19937_64& rng) {
    auto g = new_uf_decoder(checks, std::nullopt).value();
    const auto syn = perf::iid_syndromes(checks, g.n_qubits, shots, p, rng);
    std::printf("%s d=%u, %zu shots, p=%.3f (shots per second, million)\n", family, d, shots, p);
    for (size_t threads : {1, 2, 4, 8}) {
        // Caps TBB parallelism while `limit` lives. It is destroyed at the end of each iteration,
        // so the next thread count takes over.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        double best_uf = 1e300, best_fast = 1e300, best_flat = 1e300;
        // The strided output buffer is allocated once per thread count, outside every timed span.
        std::vector<uint8_t> flat(shots * g.n_qubits);
        for (int rep = 0; rep < 3; ++rep) {
            // Both results live until the end of the round, out of the timed spans.
            auto a = perf::timed([&] { return uf_batch_decode(g, syn, shots); });
            auto b = perf::timed([&] { return fast_batch_decode(g, syn, shots); });
            const double strided = perf::time_once([&] { (void)decode_strided_into(g, syn, g.n_checks, flat); });
            // Each of the three methods keeps its fastest of three runs. It is reported as shots /
            // seconds / 1e6, in millions of shots per second.
            best_uf = std::min(best_uf, a.seconds);
            best_fast = std::min(best_fast, b.seconds);
            best_flat = std::min(best_flat, strided);
        }
        std::printf("  threads=%zu  uf_batch_decode %7.2f  fast_batch_decode %7.2f  decode_strided_into %7.2f\n",
                    threads, shots / best_uf / 1e6, shots / best_fast / 1e6, shots / best_flat / 1e6);
    }
}

}  // namespace

int main() {
    // A fixed seed makes the weights and syndromes the same on every run, so the tables can be
    // compared.
    std::mt19937_64 rng(12345);
    std::printf("ns per shot (one long-lived UfScratch), by growth mode\n");
    for (uint32_t d : {5, 25, 101, 301, 501}) mode_table("repetition", testing::repetition_checks(d), d, 0.05, rng);
    for (uint32_t d : {5, 11, 21, 41, 61}) mode_table("planar", testing::planar_checks(d), d, 0.01, rng);
    for (uint32_t d : {11, 21}) mode_table("planar", testing::planar_checks(d), d, 0.05, rng);
    std::printf("\nbatch throughput on the process-wide pool\n");
    throughput("planar", testing::planar_checks(21), 21, 0.01, 100000, rng);
    throughput("repetition", testing::repetition_checks(101), 101, 0.05, 200000, rng);
    return 0;
}
