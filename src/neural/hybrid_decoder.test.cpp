/*
 * Checks the hybrid decoder and the graph-network trainer on small codes. The trainer's samples
 * are checked against a recomputed error pattern, syndrome and blossom correction. The decoder is
 * checked on an empty check list, on the length and shape failures of its decode entry points, and
 * on qubit indices at or beyond n_qubits.
 */
#include "neural/hybrid_decoder.h"

#include <gtest/gtest.h>

#include "matching/blossom.h"
#include "neural/gnn_trainer.h"

namespace velmor {
namespace {

// Six two-qubit checks in a closed ring over qubits 0 to 5, so each qubit sits in exactly two
// neighbouring checks (qubit 0 in checks 5 and 0).
const CheckLists kRing{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}};

TEST(GnnTrainer, SamplesFollowTheFormula) {
    const GnnTrainer t{{{0, 1}, {1, 2, 3}, {3, 4}, {2, 5}}, 6, 0.3};
    auto samples = gnn_trainer_generate_dataset(t, 9);
    ASSERT_TRUE(samples.ok()) << samples.error();
    ASSERT_EQ(samples->size(), 9u);
    auto reference = build_blossom_decoder(t.check_to_qubits, 6, std::nullopt);
    ASSERT_TRUE(reference.ok());
    for (uint64_t j = 0; j < 9; ++j) {
        std::vector<uint8_t> err(6), syn;
        // The error pattern is rebuilt from the same linear formula of sample j and qubit i. A
        // qubit is in error when the formula's fraction falls below the trainer's rate of 0.3.
        for (uint64_t i = 0; i < 6; ++i) err[i] = 0.3 > static_cast<double>((9301 * j + 49297 * i) % 233280) / 233280.0;
        for (const Check& c : t.check_to_qubits) {
            uint8_t s = 0;
            for (uint32_t q : c) s ^= err[q];
            syn.push_back(s);
        }
        const GraphSample& got = (*samples)[j];
        // Feature 3 of each node row is expected to carry that check's syndrome bit.
        for (uint64_t v = 0; v < syn.size(); ++v) EXPECT_EQ(got.graph.node_row(v)[3], syn[v]) << j;
        const auto corr = blossom_decode(*reference, reference->graph, syn);
        ASSERT_EQ(got.targets.size(), got.graph.n_edges);
        for (uint64_t e = 0; e < got.graph.n_edges; ++e) {
            const uint32_t q = got.graph.edge_qubit_id[e];
            // Edges whose qubit the reference blossom decoder flips must target 1.0. Every other
            // edge targets 0.25 or 0.0.
            if (corr[q] == 1) EXPECT_EQ(got.targets[e], 1.0);
            else EXPECT_TRUE(got.targets[e] == 0.25 || got.targets[e] == 0.0);
        }
    }
}

TEST(HybridDecoder, ZeroChecksDecodeToZeros) {
    HybridDecoderCore core = build_hybrid_decoder({}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 8, 1);
    // With no checks and no count given, the qubit count is expected to be 1 and no matcher is
    // built. All three decoders must still answer a one-byte zero correction.
    EXPECT_EQ(core.n_qubits, 1u);
    EXPECT_FALSE(core.matcher.has_value());
    for (auto r : {hybrid_decode(core, {}), hybrid_decode_standard(core, {}), hybrid_decode_heuristic(core, {})}) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, std::vector<uint8_t>{0});
    }
    // Training a decoder with no checks returns exactly 0.0.
    auto trained = hybrid_train(core, 3, 2, 0.1);
    ASSERT_TRUE(trained.ok());
    EXPECT_EQ(*trained, 0.0);
}

TEST(HybridDecoder, LengthAndShapeFailures) {
    // Zero layers at hidden size 16 give a network the readout refuses. Standard mode never
    // consults that network.
    HybridDecoderCore core = build_hybrid_decoder(kRing, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 16, 0);
    const std::vector<uint8_t> syn{1, 0, 1, 0, 0, 0};
    auto wrong = hybrid_decode(core, std::vector<uint8_t>{1, 0});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Syndrome length 2 != n_checks 6");
    // Without layers the readout needs 2 * 16 + 8 values but gets 28: the network refuses.
    EXPECT_FALSE(hybrid_decode(core, syn).ok());
    std::vector<uint8_t> rows(3 * 6, 0), out(3 * 6, 7);
    EXPECT_FALSE(hybrid_decode_batch_into(core, rows, 3, HybridMode::Hybrid, out).ok());
    // The output is prefilled with 7s, so the all-zero result shows that every byte was written.
    ASSERT_TRUE(hybrid_decode_batch_into(core, rows, 3, HybridMode::Standard, out).ok());
    EXPECT_EQ(out, std::vector<uint8_t>(18, 0));
    // Four shots need 24 syndrome bytes but only 18 are given, so the batch fails.
    EXPECT_FALSE(hybrid_decode_batch_into(core, rows, 4, HybridMode::Standard, out).ok());
    auto heuristic = hybrid_decode_heuristic(core, syn);
    ASSERT_TRUE(heuristic.ok());
    // Defects at checks 0 and 2 give qubits 0, 1, 2 and 3 one defect each (weight 3.0) and qubits
    // 4 and 5 none (weight 1.0). The short way through qubits 1 and 2 costs 6, against 3 + 1 + 1 +
    // 3 = 8 the long way, so qubits 1 and 2 are flipped.
    EXPECT_EQ(*heuristic, (std::vector<uint8_t>{0, 1, 1, 0, 0, 0}));
}

TEST(HybridDecoder, QubitsBeyondNQubitsHaveNoEdgesOrChecks) {
    HybridDecoderCore core =
        build_hybrid_decoder({{0, 1}, {1, 5}, {1, 2}}, 3, std::nullopt, std::nullopt, std::nullopt, 8, 1);
    // Qubit 5 of check 1 lies beyond n_qubits 3 and is dropped. Qubit 1 lists checks 0, 1 and 2 in
    // increasing order.
    EXPECT_EQ(core.qubit_to_checks, (std::vector<std::vector<uint32_t>>{{0}, {0, 1, 2}, {2}}));
    EXPECT_EQ(core.detector_graph.n_edges, 3u);
    auto r = hybrid_decode(core, std::vector<uint8_t>{0, 0, 0});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 3u);
}

}  // namespace
}  // namespace velmor
