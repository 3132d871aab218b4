// BP-OSD decode speed: microseconds per shot by BP method and OSD order on
// hypergraph-product qLDPC codes and a toric surface code, single shots on
// the calling thread and parallel batches on 1 to 8 pool threads.
//
// Usage: perf_bp_osd [shots]   (default 200 shots per measurement)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "bp/bp_osd.h"
#include "common/perf_harness.h"
#include "core/generators.h"

using namespace velmor;

namespace {

struct Code {
    std::string name;
    CheckLists checks;
    uint32_t n_qubits;
};

// Random classical code with column weight 3 and m checks, every check hit.
std::vector<std::vector<uint32_t>> classical_code(uint32_t n, uint32_t m, std::mt19937_64& rng) {
    std::vector<std::vector<uint32_t>> rows(m);
    for (uint32_t q = 0; q < n; ++q) {
        std::vector<uint32_t> picks;
        while (picks.size() < 3) {
            uint32_t c = static_cast<uint32_t>(rng() % m);
            if (std::find(picks.begin(), picks.end(), c) == picks.end()) picks.push_back(c);
        }
        for (uint32_t c : picks) rows[c].push_back(q);
    }
    for (auto& r : rows)
        if (r.empty()) r.push_back(static_cast<uint32_t>(rng() % n));
    return rows;
}

// X checks of the hypergraph product of a classical [n, m] code with itself:
// qubits n*n (left block) + m*m (right block), checks m*n, column weight 3
// and 6-ish row weight on each side.
Code hypergraph_product(uint32_t n, uint32_t m, uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto h = classical_code(n, m, rng);
    std::vector<std::vector<uint32_t>> ht(n);  // transpose: per bit, its checks
    for (uint32_t c = 0; c < m; ++c)
        for (uint32_t q : h[c]) ht[q].push_back(c);
    Code code;
    code.n_qubits = n * n + m * m;
    code.name = "hgp n=" + std::to_string(code.n_qubits);
    // Check (a, j) for a < m, j < n: (H ⊗ I) on the left, (I ⊗ H^T) on the right.
    for (uint32_t a = 0; a < m; ++a) {
        for (uint32_t j = 0; j < n; ++j) {
            Check check;
            for (uint32_t i : h[a]) check.push_back(i * n + j);
            for (uint32_t b : ht[j]) check.push_back(n * n + a * m + b);
            code.checks.push_back(std::move(check));
        }
    }
    return code;
}

Code surface(uint32_t d) {
    auto g = generate_surface_code_checks(d);
    if (!g.ok()) std::abort();
    return {"toric d=" + std::to_string(d) + " n=" + std::to_string(g->n_qubits), g->checks, g->n_qubits};
}

const char* method_name(BpMethod m) {
    return m == BpMethod::min_sum ? "min_sum" : m == BpMethod::exact ? "exact" : "relay";
}

// Share of shots whose 50-sweep hard decision fails the shortcut (invalid or
// heavier than 4s + 8), i.e. that pay for the elimination.
double osd_share(const BpOsdCore& core, const std::vector<uint8_t>& rows, uint64_t shots) {
    BpOsdWorkspace ws;
    uint64_t hard = 0;
    for (uint64_t s = 0; s < shots; ++s) {
        std::span<const uint8_t> syn(rows.data() + s * core.n_checks, core.n_checks);
        (void)bp_run(core, syn, 50, ws);
        uint64_t weight = 0, defects = 0;
        for (uint64_t q = 0; q < core.n_qubits; ++q) weight += ws.beliefs[q] < 0;
        bool valid = true;
        for (uint64_t c = 0; c < core.n_checks; ++c) {
            uint8_t parity = 0;
            for (uint32_t q : core.check_to_qubits[c]) parity ^= ws.beliefs[q] < 0;
            valid &= parity == (syn[c] & 1);
            defects += syn[c] & 1;
        }
        hard += !(valid && weight <= 4 * defects + 8);
    }
    return 100.0 * static_cast<double>(hard) / static_cast<double>(shots);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t shots = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
    std::vector<Code> codes = {hypergraph_product(12, 9, 1), hypergraph_product(20, 15, 2),
                               hypergraph_product(40, 30, 3), surface(24)};
    const double p = 0.02;
    std::printf("BP-OSD, %llu shots per figure, physical p = %.3f (decoder prior the same)\n",
                static_cast<unsigned long long>(shots), p);
    std::printf("%-22s %-8s %3s %8s %10s %10s %10s %10s %10s %10s\n", "code", "method", "osd", "osd%", "single",
                "flat", "par x1", "par x2", "par x4", "par x8");
    std::printf("%-22s %-8s %3s %8s %10s %10s %10s %10s %10s %10s\n", "", "", "", "", "us/shot", "us/shot",
                "us/shot", "us/shot", "us/shot", "us/shot");
    std::mt19937_64 rng(99);
    for (const Code& code : codes) {
        const auto rows = perf::iid_syndromes(code.checks, code.n_qubits, shots, p, rng);
        for (BpMethod method : {BpMethod::min_sum, BpMethod::exact, BpMethod::relay}) {
            for (uint64_t order : {0u, 2u, 6u}) {
                auto built = build_bposd_decoder(code.checks, code.n_qubits, method, order, p);
                if (!built.ok()) {
                    std::printf("%s: %s\n", code.name.c_str(), built.error().c_str());
                    return 1;
                }
                const BpOsdCore& core = built.value();
                const double hard = order == 0 ? osd_share(core, rows, shots) : -1.0;
                (void)bposd_decode(core, std::span<const uint8_t>(rows.data(), core.n_checks));  // warm
                auto us_per_shot = [&](auto&& run) {
                    return perf::time_once(run) * 1e6 / static_cast<double>(shots);
                };
                const double single = us_per_shot([&] {
                    for (uint64_t s = 0; s < shots; ++s)
                        (void)bposd_decode(core,
                                           std::span<const uint8_t>(rows.data() + s * core.n_checks, core.n_checks));
                });
                const double flat = us_per_shot([&] { (void)bposd_decode_batch_flat(core, rows, shots); });
                double par[4];
                int k = 0;
                for (int threads : {1, 2, 4, 8}) {
                    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                    par[k++] = us_per_shot([&] { (void)bposd_decode_batch_par(core, rows, shots); });
                }
                char share[16] = "";
                if (hard >= 0) std::snprintf(share, sizeof share, "%.1f", hard);
                std::printf("%-22s %-8s %3llu %8s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", code.name.c_str(),
                            method_name(method), static_cast<unsigned long long>(order), share, single, flat, par[0],
                            par[1], par[2], par[3]);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
