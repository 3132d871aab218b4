// The tuned union-find kernel against its reference copy: the same correction
// bytes for every graph family, weighting, growth mode, syndrome shape and
// scratch history (one long-lived record serving graphs of every size, across
// the wrap of its counters and after a decode that did not finish).
#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/uf_core.h"
#include "core/uf_core_reference.h"
#include "core/test_codes.h"

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;
using uf_core::GrowthMode;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 4;  // the sanitized builds run a quarter of the cases
#else
constexpr int kScale = 1;
#endif

enum class Weighting {
    None,
    Random,      // uniform in (0.05, 5)
    Ties,        // a few integer weights: many exactly equal lengths
    Zeros,       // some weights 0 (they take the smallest positive length)
    Uniform,     // every weight equal
    RawLengths,  // lengths set directly, including -1, -0, 0, tiny and the clamp's ends
};

DecodingGraph build(const CheckLists& checks, Weighting w, std::mt19937_64& rng) {
    auto built = build_decoding_graph(checks, std::nullopt, HyperedgePolicy::BestEffortVerified);
    EXPECT_TRUE(built.ok()) << built.error();
    DecodingGraph g = std::move(*built);
    if (w == Weighting::None || g.edges.empty()) return g;
    if (w == Weighting::RawLengths) {
        static constexpr float kLengths[] = {-1.0f, -0.0f, 0.0f, 1e-7f, 0.5f, 2.0f, 2.0f, 3.0f, 3.0f, 7.25f, 4096.0f};
        std::vector<float> len(g.edges.size());
        for (auto& x : len) x = kLengths[rng() % std::size(kLengths)];
        g.edge_lengths = std::move(len);
        return g;
    }
    std::vector<double> weights(g.n_qubits);
    std::uniform_real_distribution<double> uniform(0.05, 5.0);
    for (auto& x : weights) {
        switch (w) {
            case Weighting::Random: x = uniform(rng); break;
            case Weighting::Ties: x = static_cast<double>(1 + rng() % 3); break;
            case Weighting::Zeros: x = rng() % 3 == 0 ? 0.0 : static_cast<double>(1 + rng() % 4) / 2; break;
            default: x = 1.5; break;
        }
    }
    weights[g.edges[rng() % g.edges.size()].qubit] = 1.0;  // at least one positive weight on an edge
    EXPECT_TRUE(set_graph_edge_weights(g, weights).ok());
    return g;
}

// A syndrome of `n` bytes with about `percent` defects (exactly one when
// percent is 0); some set bytes are 3 and some clear ones 2.
Bytes syndrome_for(std::mt19937_64& rng, size_t n, uint32_t percent, bool odd_bytes) {
    Bytes s(n, 0);
    if (n == 0) return s;
    if (percent == 0) {
        s[rng() % n] = 1;
    } else {
        for (auto& b : s) b = rng() % 100 < percent;
    }
    if (odd_bytes)
        for (auto& b : s)
            if (rng() % 4 == 0) b |= 2;
    return s;
}

struct Family {
    const char* name;
    std::function<CheckLists(std::mt19937_64&)> make;
};

const Family kFamilies[] = {
    {"repetition", [](std::mt19937_64& r) { return testing::repetition_checks(2 + r() % 60); }},
    {"ring", [](std::mt19937_64& r) { return testing::ring_checks_qubit_forward(2 + r() % 40); }},
    {"toric", [](std::mt19937_64& r) { return testing::toric_checks(2 + r() % 8); }},
    {"planar", [](std::mt19937_64& r) { return testing::planar_checks(2 + r() % 12); }},
    {"layered planar", [](std::mt19937_64& r) { return testing::layered_planar_checks(3 + r() % 5, 2 + r() % 5); }},
    {"random small", [](std::mt19937_64& r) { return testing::random_code(r, 12, 20); }},
    {"random sparse", [](std::mt19937_64& r) { return testing::random_code(r, 300, 450); }},
    {"random hyperedges", [](std::mt19937_64& r) { return testing::random_code(r, 40, 60, 4); }},
};

constexpr Weighting kWeightings[] = {Weighting::None,    Weighting::Random,  Weighting::Ties,
                                     Weighting::Zeros,   Weighting::Uniform, Weighting::RawLengths};
constexpr uint32_t kDensities[] = {0, 1, 3, 8, 20, 45, 80, 100};  // percent of checks; 0: one defect
constexpr GrowthMode kModes[] = {GrowthMode::Auto, GrowthMode::Sparse, GrowthMode::Dense};

struct Shape {
    size_t syndrome_len;
    size_t correction_len;
};

// A syndrome and correction buffer as the kernel may be handed them: exact,
// short (reads as zeros / drops flips past the end) or a longer correction.
Shape shape_for(std::mt19937_64& rng, const DecodingGraph& g) {
    const size_t n = g.n_checks, q = g.n_qubits;
    switch (rng() % 8) {
        case 0: return {n - rng() % (n + 1), q};
        case 1: return {n, q - rng() % (q + 1)};
        case 2: return {n, q + 1 + rng() % 5};
        default: return {n, q};
    }
}

TEST(UfCoreIdentity, TunedKernelGivesTheReferenceCorrections) {
    std::mt19937_64 rng(0x5eed);
    UfScratch scratch;  // one record for every case, graphs of every size in turn
    const int graphs_per_family = 300 / kScale;
    int compared = 0;
    for (int round = 0; round < graphs_per_family; ++round) {
        for (const Family& family : kFamilies) {
            const Weighting weighting = kWeightings[rng() % std::size(kWeightings)];
            const DecodingGraph g = build(family.make(rng), weighting, rng);
            for (int shot = 0; shot < 6; ++shot) {
                const uint32_t density = kDensities[rng() % std::size(kDensities)];
                const GrowthMode mode = kModes[rng() % std::size(kModes)];
                const Shape shape = shape_for(rng, g);
                const Bytes syndrome = syndrome_for(rng, shape.syndrome_len, density, rng() % 3 == 0);
                Bytes tuned(shape.correction_len, 0xEE), reference(shape.correction_len, 0xEE);
                uf_core_reference::UfScratch fresh;
                uf_core_reference::decode_into_mode(g, syndrome, fresh, reference, mode);
                uf_core::decode_into_mode(g, syndrome, scratch, tuned, mode);
                ASSERT_EQ(tuned, reference) << family.name << " weighting " << static_cast<int>(weighting)
                                            << " density " << density << " mode " << static_cast<int>(mode)
                                            << " round " << round << " shot " << shot;
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, graphs_per_family * 6 * static_cast<int>(std::size(kFamilies)));
}

// Long decode sequences on one graph: the record's restored state after many
// decodes, its counters across their wrap, and a decode left unfinished.
TEST(UfCoreIdentity, LongLivedScratchMatchesFreshReference) {
    std::mt19937_64 rng(77);
    struct Case {
        const char* name;
        CheckLists checks;
        Weighting weighting;
    } cases[] = {
        {"planar 9", testing::planar_checks(9), Weighting::None},
        {"planar 9 weighted", testing::planar_checks(9), Weighting::Random},
        {"layered planar ties", testing::layered_planar_checks(5, 5), Weighting::Ties},
        {"toric 6 uniform", testing::toric_checks(6), Weighting::Uniform},
        {"repetition 3", testing::repetition_checks(3), Weighting::None},
    };
    std::vector<DecodingGraph> graphs;
    for (const Case& c : cases) graphs.push_back(build(c.checks, c.weighting, rng));

    UfScratch scratch;
    // Large, then small, then large again, and back and forth.
    const size_t order[] = {0, 4, 1, 4, 2, 3, 4, 0, 2, 1, 3, 4};
    for (int pass = 0; pass < 40 / kScale; ++pass) {
        switch (pass % 4) {
            case 1:  // the epoch wraps within the next decodes, the others between them
                uf_core::preset_counters(scratch, UINT32_MAX - pass % 7, UINT32_MAX - pass % 2, UINT32_MAX - 2);
                break;
            case 2: {  // a decode that stopped half way: entries left changed, a full reset due
                for (auto& p : scratch.node.parent) p = static_cast<uint32_t>(rng() % scratch.node.parent.size());
                std::fill(scratch.node.parity.begin(), scratch.node.parity.end(), uint8_t{1});
                scratch.full_reset = true;
                break;
            }
            default: break;
        }
        for (size_t i : order) {
            const DecodingGraph& g = graphs[i];
            for (int shot = 0; shot < 4; ++shot) {
                const uint32_t density = kDensities[rng() % std::size(kDensities)];
                const Bytes syndrome = syndrome_for(rng, g.n_checks, density, shot == 3);
                const GrowthMode mode = kModes[shot % 3];
                Bytes tuned(g.n_qubits, 0xEE), reference(g.n_qubits, 0xEE);
                uf_core_reference::UfScratch fresh;
                uf_core_reference::decode_into_mode(g, syndrome, fresh, reference, mode);
                uf_core::decode_into_mode(g, syndrome, scratch, tuned, mode);
                ASSERT_EQ(tuned, reference) << cases[i].name << " pass " << pass << " shot " << shot;
                if (shot == 1) {  // an all-zero syndrome between decodes
                    Bytes zero(g.n_checks, 0), out(g.n_qubits, 0xEE);
                    uf_core::decode_into_mode(g, zero, scratch, out, mode);
                    ASSERT_EQ(out, Bytes(g.n_qubits, 0));
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmor
