// The union-find kernel text, built for the processor by the host shim, against
// the processor decoder: bit for bit on unweighted graphs.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/decoding_graph.h"
#include "core/uf_core.h"
#include "core/test_codes.h"
#include "gpu/testing/host_kernels.h"

namespace velmor::gpu {
namespace {

using velmor::testing::planar_checks;
using velmor::testing::random_code;
using velmor::testing::random_syndrome;
using velmor::testing::random_weights;
using velmor::testing::repetition_checks;
using velmor::testing::syndrome_of;

constexpr unsigned char kSentinel = 0x5A;

// Host buffers laid out as the engine lays out device memory, with `spare`
// shots of sentinel bytes after the launched ones.
struct HostLaunch {
    std::vector<uint32_t> ea, eb, eq;
    std::vector<float> len;
    std::vector<uint8_t> syndromes, corrections, s8;
    std::vector<uint32_t> s32;
    std::vector<float> sf;
    bool weighted = false;
    float no_lengths = 0;  // a valid address for a weighted graph without edges
    uint32_t nq = 0, nc = 0, nn = 0, ne = 0;

    HostLaunch(const DecodingGraph& g, const std::vector<std::vector<uint8_t>>& shots, size_t spare) {
        for (const GraphEdge& e : g.edges) {
            ea.push_back(e.node_a);
            eb.push_back(e.node_b);
            eq.push_back(e.qubit);
        }
        weighted = g.edge_lengths.has_value();
        if (weighted) len = *g.edge_lengths;
        nq = static_cast<uint32_t>(g.n_qubits);
        nc = static_cast<uint32_t>(g.n_checks);
        nn = static_cast<uint32_t>(g.n_nodes);
        ne = static_cast<uint32_t>(g.edges.size());
        const size_t total = shots.size() + spare;
        syndromes.assign(total * nc, 1);
        for (size_t i = 0; i < shots.size(); ++i) std::memcpy(&syndromes[i * nc], shots[i].data(), nc);
        corrections.assign(total * nq, kSentinel);
        s32.assign(total * (6 * nn + 1 + 4 * ne), 0x5A5A5A5Au);
        s8.assign(total * (5 * nn + ne), kSentinel);
        if (weighted) sf.assign(total * std::max<uint32_t>(ne, 1), -7.0f);
    }

    void run(uint32_t batch) {
        auto addr = [](const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); };
        uint64_t p_syn = addr(syndromes.data()), p_ea = addr(ea.data()), p_eb = addr(eb.data()),
                 p_eq = addr(eq.data()), p_cor = addr(corrections.data()), p_s32 = addr(s32.data()),
                 p_s8 = addr(s8.data()), p_len = !weighted ? 0 : addr(len.empty() ? &no_lengths : len.data()),
                 p_sf = !weighted ? 0 : addr(sf.data());
        uint32_t shots = batch;
        void* params[] = {&p_syn, &p_ea, &p_eb, &p_eq, &p_cor, &p_s32, &p_s8, &nq, &nc, &nn, &ne, &shots, &p_len, &p_sf};
        auto kernel = gpu::testing::find_host_kernel("uf_decode_batch_cuda");
        ASSERT_NE(kernel, nullptr);
        kernel({(batch + 127) / 128, 1, 1}, {128, 1, 1}, params);
    }

    std::vector<uint8_t> row(size_t i) const {
        return {corrections.begin() + static_cast<ptrdiff_t>(i * nq),
                corrections.begin() + static_cast<ptrdiff_t>((i + 1) * nq)};
    }
};

std::vector<std::vector<uint8_t>> run_kernel(const DecodingGraph& g, const std::vector<std::vector<uint8_t>>& shots) {
    HostLaunch l(g, shots, 0);
    l.run(static_cast<uint32_t>(shots.size()));
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < shots.size(); ++i) out.push_back(l.row(i));
    return out;
}

std::vector<uint8_t> processor(const DecodingGraph& g, const std::vector<uint8_t>& syndrome) {
    UfScratch scratch;
    std::vector<uint8_t> out(g.n_qubits, 0);
    uf_core::decode_into(g, syndrome, scratch, out);
    return out;
}

std::vector<std::vector<uint8_t>> every_syndrome(size_t n_checks) {
    std::vector<std::vector<uint8_t>> all;
    for (uint64_t bits = 0; bits < (uint64_t{1} << n_checks); ++bits) {
        std::vector<uint8_t> s(n_checks);
        for (size_t c = 0; c < n_checks; ++c) s[c] = (bits >> c) & 1;
        all.push_back(s);
    }
    return all;
}

DecodingGraph graph_of(CheckLists checks) {
    auto g = new_uf_decoder(std::move(checks), std::nullopt);
    EXPECT_TRUE(g) << g.error();
    return std::move(g).value();
}

DecodingGraph weighted_graph(CheckLists checks, const std::vector<double>& w) {
    auto g = build_uf_decoder(std::move(checks), std::nullopt, HyperedgePolicy::Reject, w);
    EXPECT_TRUE(g) << g.error();
    return std::move(g).value();
}

void expect_same_as_processor(const DecodingGraph& g, const std::vector<std::vector<uint8_t>>& shots) {
    const auto got = run_kernel(g, shots);
    for (size_t i = 0; i < shots.size(); ++i) {
        ASSERT_EQ(got[i], processor(g, shots[i])) << "shot " << i;
    }
}

TEST(UfKernel, EverySyndromeOfSmallCodesMatchesTheProcessor) {
    std::vector<CheckLists> codes;
    for (uint32_t d = 2; d <= 9; ++d) codes.push_back(repetition_checks(d));
    codes.push_back(planar_checks(3));
    codes.push_back({{0, 1}, {1, 2}, {2, 0}});           // a ring: no boundary at all
    codes.push_back({{0, 0, 1}, {1, 2}, {3}});           // a self-loop and an isolated check
    codes.push_back({{0, 1}, {1, 2}, {2, 3}, {5, 3}});   // qubit 4 in no check
    std::mt19937_64 rng(18);
    for (int k = 0; k < 25; ++k) codes.push_back(random_code(rng, 8, 12));
    for (const CheckLists& checks : codes) {
        const DecodingGraph g = graph_of(checks);
        SCOPED_TRACE("code with " + std::to_string(g.n_checks) + " checks");
        expect_same_as_processor(g, every_syndrome(g.n_checks));
    }
}

TEST(UfKernel, RandomSyndromesOfPlanarCodesMatchTheProcessor) {
    std::mt19937_64 rng(1803);
    for (uint32_t d : {5u, 7u, 11u}) {
        const DecodingGraph g = graph_of(planar_checks(d));
        for (uint32_t percent : {3u, 10u, 30u}) {
            std::vector<std::vector<uint8_t>> shots;
            for (int i = 0; i < 150; ++i) shots.push_back(random_syndrome(rng, g.n_checks, percent));
            SCOPED_TRACE("d=" + std::to_string(d) + " p=" + std::to_string(percent));
            expect_same_as_processor(g, shots);
        }
    }
}

TEST(UfKernel, SyndromeBytesCountOnlyTheirLowestBit) {
    const DecodingGraph g = graph_of(planar_checks(3));
    const std::vector<uint8_t> raw = {3, 2, 0, 255, 4, 1};
    std::vector<uint8_t> low(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) low[i] = raw[i] & 1;
    EXPECT_EQ(run_kernel(g, {raw})[0], processor(g, low));
}

TEST(UfKernel, SmallFixtures) {
    const DecodingGraph rep = graph_of({{0, 1}, {1, 2}});
    EXPECT_EQ(run_kernel(rep, {{0, 0}})[0], (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(run_kernel(rep, {{1, 0}})[0], (std::vector<uint8_t>{1, 0, 0}));  // joins the boundary through qubit 0
    EXPECT_EQ(run_kernel(rep, {{1, 1}})[0], (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(run_kernel(rep, {{0, 1}})[0], (std::vector<uint8_t>{0, 0, 1}));
}

TEST(UfKernel, GraphWithoutEdgesStopsAndReturnsZeros) {
    DecodingGraph g;  // two checks and the boundary, nothing between them
    g.n_checks = 2;
    g.n_nodes = 3;
    g.n_qubits = 3;
    g.node_offsets = {0, 0, 0, 0};
    EXPECT_EQ(run_kernel(g, {{1, 0}, {1, 1}})[1], (std::vector<uint8_t>{0, 0, 0}));
    g.edge_lengths = std::vector<float>{};
    EXPECT_EQ(run_kernel(g, {{1, 0}})[0], (std::vector<uint8_t>{0, 0, 0}));
}

TEST(UfKernel, ThreadsPastTheBatchWriteNothing) {
    for (bool weighted : {false, true}) {
        const CheckLists checks = planar_checks(4);
        const DecodingGraph g =
            weighted ? weighted_graph(checks, std::vector<double>(graph_of(checks).n_qubits, 1.0)) : graph_of(checks);
        std::mt19937_64 rng(7);
        std::vector<std::vector<uint8_t>> shots;
        for (int i = 0; i < 5; ++i) shots.push_back(random_syndrome(rng, g.n_checks));
        HostLaunch l(g, shots, 3);  // one block of 128 threads, 5 shots, 3 shots of guard
        const auto before_s32 = l.s32;
        l.run(5);
        const size_t nn = g.n_nodes, ne = g.edges.size();
        for (size_t i = 5 * g.n_qubits; i < l.corrections.size(); ++i) ASSERT_EQ(l.corrections[i], kSentinel);
        for (size_t i = 5 * (5 * nn + ne); i < l.s8.size(); ++i) ASSERT_EQ(l.s8[i], kSentinel);
        for (size_t i = 5 * (6 * nn + 1 + 4 * ne); i < l.s32.size(); ++i) ASSERT_EQ(l.s32[i], before_s32[i]);
        for (size_t i = 5 * ne; i < l.sf.size(); ++i) ASSERT_EQ(l.sf[i], -7.0f);
        for (size_t i = 0; i < 5; ++i) {
            auto r = l.row(i);
            for (uint8_t b : r) ASSERT_LE(b, 1);
        }
    }
}

TEST(UfKernelWeighted, EqualWeightsOnTheRepetitionCode) {
    // All lengths 2: qubit 1's and qubit 2's edges grow full together and the
    // whole chain joins the boundary.  The kernel peels without a length
    // filter (the processor's weighted peel keeps edges by length and gives
    // [1, 1, 0] here), so the boundary's tree reaches check 1 through qubit 2.
    const DecodingGraph g = weighted_graph({{0, 1}, {1, 2}}, {1.0, 1.0, 1.0});
    EXPECT_EQ(run_kernel(g, {{0, 1}})[0], (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_EQ(run_kernel(g, {{1, 1}})[0], (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_EQ(run_kernel(g, {{0, 0}})[0], (std::vector<uint8_t>{0, 0, 0}));
}

TEST(UfKernelWeighted, AHeavyBoundaryEdgeIsNotGrownInto) {
    // Repetition code of 5 qubits; the defect on check 0 reaches check 1
    // through the light qubit 1 long before qubit 0's heavy boundary edge is
    // full, and the pair is neutral then.
    const DecodingGraph g = weighted_graph(repetition_checks(5), {50.0, 1.0, 1.0, 1.0, 1.0});
    EXPECT_EQ(run_kernel(g, {{1, 1, 0, 0}})[0], (std::vector<uint8_t>{0, 1, 0, 0, 0}));
    // Unweighted, qubit 0's edge grows in the same rounds; the result is the same pair.
    EXPECT_EQ(run_kernel(graph_of(repetition_checks(5)), {{1, 1, 0, 0}})[0],
              (std::vector<uint8_t>{0, 1, 0, 0, 0}));
    // A lone defect grows the chain to the far boundary; the peel then takes
    // the heavy edge, which lies inside the cluster (no length filter).
    EXPECT_EQ(run_kernel(g, {{1, 0, 0, 0}})[0], (std::vector<uint8_t>{1, 0, 0, 0, 0}));
}

TEST(UfKernelWeighted, CorrectionsReproduceTheSyndromeOnPlanarCodes) {
    std::mt19937_64 rng(86);
    for (uint32_t d : {3u, 5u, 7u}) {
        const CheckLists checks = planar_checks(d);
        const DecodingGraph plain = graph_of(checks);
        const DecodingGraph g = weighted_graph(checks, random_weights(rng, plain.n_qubits));
        std::vector<std::vector<uint8_t>> shots;
        for (int i = 0; i < 200; ++i) shots.push_back(random_syndrome(rng, g.n_checks, 15));
        const auto got = run_kernel(g, shots);
        for (size_t i = 0; i < shots.size(); ++i) ASSERT_EQ(syndrome_of(checks, got[i]), shots[i]) << "shot " << i;
    }
}

}  // namespace
}  // namespace velmor::gpu
