// The tuned dense matcher against its reference copy: the same mate array for
// every graph family, weighting (with its ties) and workspace history (one
// per-thread workspace serving calls of every size, in any order).
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "matching/mwpm.h"
#include "matching/mwpm_reference.h"

namespace velmor {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 4;  // the sanitized builds run a quarter of the cases
#else
constexpr int kScale = 1;
#endif

using Rng = std::mt19937_64;
using Edges = std::vector<MwpmEdge>;

// How costs are drawn: the narrow ranges give many exactly equal
// alternatives, so only the fixed scan order decides between them.
enum class Costs { Uniform, Small, Wide, NearCap, Signed };

int64_t draw_cost(Rng& rng, Costs c) {
    switch (c) {
        case Costs::Uniform: return 7;
        case Costs::Small: return static_cast<int64_t>(rng() % 4);
        case Costs::Wide: return static_cast<int64_t>(rng() % 1000000);
        case Costs::NearCap: return kMaxMatchingCost - static_cast<int64_t>(rng() % 8) + (rng() % 5 == 0 ? 1000 : 0);
        case Costs::Signed: return static_cast<int64_t>(rng() % 21) - 10;
    }
    return 0;
}

// Each pair with probability `density`, in random order and orientation.
Edges random_pairs(Rng& rng, uint64_t n, double density, Costs c) {
    Edges e;
    std::uniform_real_distribution<double> unit(0, 1);
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j)
            if (unit(rng) < density) e.push_back(rng() % 2 ? MwpmEdge{i, j, draw_cost(rng, c)} : MwpmEdge{j, i, draw_cost(rng, c)});
    std::shuffle(e.begin(), e.end(), rng);
    return e;
}

// About `degree` random partners per vertex.
Edges random_degree(Rng& rng, uint64_t n, uint64_t degree, Costs c) {
    Edges e;
    if (n < 2) return e;
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t t = 0; t < degree; ++t) {
            uint64_t j = rng() % n;
            if (j != i) e.push_back({i, j, draw_cost(rng, c)});
        }
    return e;
}

// Defects on a grid joined to their k nearest others by lattice distance,
// plus a boundary vertex for an odd count: the shape the decoders build.
Edges defect_like(Rng& rng, uint64_t n, uint64_t k, bool scaled) {
    uint64_t defects = n % 2 == 1 && n > 1 ? n - 1 : n;
    std::vector<std::pair<int64_t, int64_t>> at(defects);
    for (auto& p : at) p = {static_cast<int64_t>(rng() % 13), static_cast<int64_t>(rng() % 13)};
    auto cost = [&](int64_t steps) { return scaled ? steps * 1000003 + static_cast<int64_t>(rng() % 3) : steps; };
    Edges e;
    for (uint64_t i = 0; i < defects; ++i) {
        std::vector<std::pair<int64_t, uint64_t>> near;
        for (uint64_t j = 0; j < defects; ++j)
            if (j != i) near.push_back({std::abs(at[i].first - at[j].first) + std::abs(at[i].second - at[j].second), j});
        std::sort(near.begin(), near.end());
        for (size_t t = 0; t < near.size() && t < k; ++t)
            e.push_back({std::min(i, near[t].second), std::max(i, near[t].second), cost(near[t].first)});
        if (defects < n) e.push_back({i, n - 1, cost(std::min(at[i].first, 12 - at[i].first) + 1)});
    }
    std::sort(e.begin(), e.end(), [](auto& a, auto& b) { return std::tie(a.u, a.v) < std::tie(b.u, b.v); });
    e.erase(std::unique(e.begin(), e.end(), [](auto& a, auto& b) { return a.u == b.u && a.v == b.v; }), e.end());
    return e;
}

// Two halves with no edge between them.
Edges disconnected(Rng& rng, uint64_t n, Costs c) {
    Edges e;
    uint64_t half = n / 2;
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j)
            if ((i < half) == (j < half) && rng() % 3 != 0) e.push_back({i, j, draw_cost(rng, c)});
    return e;
}

// Adds repeated pairs (a later cost wins), self pairs and endpoints past n.
Edges with_noise(Rng& rng, uint64_t n, Edges e, Costs c) {
    size_t extra = e.size() / 4 + 2;
    for (size_t t = 0; t < extra && !e.empty(); ++t) {
        MwpmEdge r = e[rng() % e.size()];
        r.cost = draw_cost(rng, c);
        e.push_back(rng() % 2 ? r : MwpmEdge{r.v, r.u, r.cost});
    }
    for (size_t t = 0; t < 3; ++t) {
        uint64_t i = rng() % n;
        e.push_back({i, i, draw_cost(rng, c)});
    }
    e.push_back({rng() % n, n + rng() % 3, 0});
    std::shuffle(e.begin(), e.end(), rng);
    return e;
}

void expect_same(uint64_t n, const Edges& edges, const std::string& what) {
    auto tuned = min_weight_perfect_matching(n, edges);
    auto ref = mwpm_reference::min_weight_perfect_matching(n, edges);
    ASSERT_EQ(tuned, ref) << what << " n=" << n << " edges=" << edges.size();
}

struct Family {
    std::string name;
    uint64_t max_n;
    int cases;  // per size
    std::function<Edges(Rng&, uint64_t)> make;
};

std::vector<Family> families() {
    std::vector<Family> f;
    const std::pair<const char*, Costs> costs[] = {
        {"uniform", Costs::Uniform}, {"small", Costs::Small}, {"wide", Costs::Wide},
        {"near_cap", Costs::NearCap}, {"signed", Costs::Signed}};
    for (auto [cname, c] : costs) {
        std::string s = cname;
        f.push_back({"full_" + s, 40, 6, [c](Rng& r, uint64_t n) { return random_pairs(r, n, 0.92, c); }});
        f.push_back({"complete_" + s, 40, 3, [c](Rng& r, uint64_t n) { return random_pairs(r, n, 1.0, c); }});
        f.push_back({"half_" + s, 40, 4, [c](Rng& r, uint64_t n) { return random_pairs(r, n, 0.5, c); }});
        f.push_back({"degree3_" + s, 40, 8, [c](Rng& r, uint64_t n) { return random_degree(r, n, 2, c); }});
        f.push_back({"degree8_" + s, 40, 6, [c](Rng& r, uint64_t n) { return random_degree(r, n, 4, c); }});
        f.push_back({"disconnected_" + s, 40, 3, [c](Rng& r, uint64_t n) { return disconnected(r, n, c); }});
        f.push_back({"noisy_" + s, 40, 4,
                     [c](Rng& r, uint64_t n) { return with_noise(r, n, random_pairs(r, n, r() % 2 ? 0.9 : 0.3, c), c); }});
    }
    f.push_back({"defects_k6", 41, 10, [](Rng& r, uint64_t n) { return defect_like(r, n, 6, false); }});
    f.push_back({"defects_k10_scaled", 41, 10, [](Rng& r, uint64_t n) { return defect_like(r, n, 10, true); }});
    f.push_back({"defects_all", 41, 4, [](Rng& r, uint64_t n) { return defect_like(r, n, n, false); }});
    return f;
}

TEST(MwpmIdentity, FamiliesMatchReference) {
    for (const auto& fam : families()) {
        Rng rng(std::hash<std::string>{}(fam.name));
        for (uint64_t n = 1; n <= fam.max_n; ++n)
            for (int t = 0; t < std::max(1, 3 * fam.cases / kScale); ++t) {
                Edges e = fam.make(rng, n);
                expect_same(n, e, fam.name);
                if (HasFatalFailure()) return;
            }
    }
}

TEST(MwpmIdentity, LargerGraphsMatchReference) {
    Rng rng(11);
    for (uint64_t n : {57, 80, 121, 160}) {
        expect_same(n, random_pairs(rng, n, 0.9, Costs::Small), "full_small");
        expect_same(n, random_degree(rng, n, 4, Costs::Uniform), "degree8_uniform");
        expect_same(n, defect_like(rng, n, 8, false), "defects_k8");
        if (HasFatalFailure()) return;
    }
}

// One workspace serving sizes in every order: whatever a larger call left
// behind must not show through a smaller one, nor the other way round.
TEST(MwpmIdentity, ReusedWorkspaceMatchesReference) {
    auto run = [] {
        Rng rng(5);
        const uint64_t sizes[] = {40, 3, 39, 1, 2, 40, 17, 18, 5, 33, 60, 4, 31, 40, 9, 2, 40};
        for (int round = 0; round < 12 / kScale; ++round)
            for (uint64_t n : sizes) {
                Costs c = static_cast<Costs>(rng() % 5);
                expect_same(n, random_pairs(rng, n, 0.95, c), "shrink_grow_full");
                expect_same(n, random_degree(rng, n, 3, c), "shrink_grow_sparse");
                expect_same(n, defect_like(rng, n, 5, true), "shrink_grow_defects");
            }
    };
    run();                    // this thread's workspace, used by the tests before
    std::thread(run).join();  // a fresh workspace
}

// The maximum-weight entry point directly: non-positive weights, equal ends,
// endpoints outside 1..n and weights above the clamp.
TEST(MwpmIdentity, MaxWeightEntryMatchesReference) {
    Rng rng(3);
    for (uint64_t n = 1; n <= 40; ++n)
        for (int t = 0; t < std::max(1, 6 / kScale); ++t) {
            std::vector<WeightedEdge> e;
            size_t m = rng() % (n * n + 1);
            for (size_t i = 0; i < m; ++i) {
                int64_t w;
                switch (rng() % 4) {
                    case 0: w = static_cast<int64_t>(rng() % 3) - 1; break;
                    case 1: w = static_cast<int64_t>(rng() % 6); break;
                    case 2: w = (int64_t{1} << 58) + static_cast<int64_t>(rng() % 1000) - 500; break;
                    default: w = static_cast<int64_t>(rng() >> 1); break;
                }
                e.push_back({rng() % (n + 2), rng() % (n + 2), w});
            }
            ASSERT_EQ(max_weight_matching(n, e), mwpm_reference::max_weight_matching(n, e)) << "n=" << n;
        }
}

}  // namespace
}  // namespace velmor
