/*
 * Tests the dense predecoder through its public calls, reading the tiled weight blocks through
 * mlp_index. same_parameters compares every block bit for bit, and padding_is_zero marks each real
 * weight position and demands that every other float be +0.0. Together they check initialisation,
 * that training moves real weights but never padding, the clamped forward pass, that refused
 * training changes nothing, and that impossible sizes throw.
 */
#include "neural/neural_predecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>
#include <limits>
#include <new>

namespace velmor {
namespace {

// Bitwise equality of every parameter block: a no-op must not even flip a zero's sign.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // memcmp is skipped on empty vectors, whose data pointer may be null. Comparing bytes tells
    // +0.0 from -0.0, which == cannot.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}
bool same_parameters(const NeuralPredecoder& a, const NeuralPredecoder& b) {
    return same_bits(a.w1, b.w1) && same_bits(a.b1, b.b1) && same_bits(a.w2, b.w2) && same_bits(a.b2, b.b2) &&
           same_bits(a.w3, b.w3) && same_bits(a.b3, b.b3);
}

struct Layer {
    const std::vector<float>* w;
    uint64_t rows, cols;
};
std::vector<Layer> layers(const NeuralPredecoder& net) {
    return {{&net.w1, net.n_hidden1, net.n_input},
            {&net.w2, net.n_hidden2, net.n_hidden1},
            {&net.w3, net.n_output, net.n_hidden2}};
}

// Every float of a matrix that is no weight of it is still zero.
bool padding_is_zero(const Layer& m) {
    // at() makes a layout index outside the block fail the test instead of writing past the end.
    std::vector<bool> used(m.w->size(), false);
    for (uint64_t r = 0; r < m.rows; ++r)
        for (uint64_t c = 0; c < m.cols; ++c) used.at(mlp_index(r, c, m.cols)) = true;
    for (size_t i = 0; i < used.size(); ++i)
        if (!used[i] && ((*m.w)[i] != 0.0f || std::signbit((*m.w)[i]))) return false;
    return true;
}

TEST(NeuralPredecoder, InitialWeightsLieWithinTheirLayerScaleAndBiasesAreZero) {
    const NeuralPredecoder net = build_neural_predecoder(13, 6, 37, std::nullopt);
    // The absent second width is the mean (13 + 6) / 2 = 9, rounded down.
    ASSERT_EQ(net.n_hidden2, 9u);
    for (const Layer& m : layers(net)) {
        // Rows round up to a whole tile, so w1 with 37 rows holds 48 * 13 = 624 floats.
        ASSERT_EQ(m.w->size(), (m.rows + 15) / 16 * 16 * m.cols);
        EXPECT_TRUE(padding_is_zero(m));
        const float scale = std::sqrt(2.0f / static_cast<float>(m.cols));
        float lo = 0, hi = 0;
        for (uint64_t r = 0; r < m.rows; ++r)
            for (uint64_t c = 0; c < m.cols; ++c) {
                const float v = (*m.w)[mlp_index(r, c, m.cols)];
                EXPECT_GE(v, -scale);
                EXPECT_LT(v, scale);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        // Spread over the interval, not stuck near one value.
        EXPECT_LT(lo, -scale / 2);
        EXPECT_GT(hi, scale / 2);
    }
    for (const auto* b : {&net.b1, &net.b2, &net.b3})
        for (float v : *b) EXPECT_EQ(v, 0.0f);
    // The same sizes, with 9 given explicitly, must reproduce every bit, while a width of 8
    // changes the seed.
    EXPECT_TRUE(same_parameters(net, build_neural_predecoder(13, 6, 37, 9)));
    EXPECT_FALSE(same_parameters(net, build_neural_predecoder(13, 6, 37, 8)));
}

TEST(NeuralPredecoder, TrainingLeavesThePaddingZero) {
    // Large targets and inputs: every real weight moves a long way, the padding must not.
    NeuralPredecoder net = build_neural_predecoder(21, 18, 35, 17);
    std::vector<uint8_t> syn(21 * 3), cor(18 * 3);
    for (size_t i = 0; i < syn.size(); ++i) syn[i] = static_cast<uint8_t>(i * 37 % 256);
    for (size_t i = 0; i < cor.size(); ++i) cor[i] = static_cast<uint8_t>(i * 11 % 256);
    const NeuralPredecoder before = net;
    mlp_train(net, syn, cor, 3, 1.0);
    EXPECT_FALSE(same_parameters(net, before));
    for (const Layer& m : layers(net)) EXPECT_TRUE(padding_is_zero(m));
}

TEST(NeuralPredecoder, ForwardKeepsClampedPreActivations) {
    const NeuralPredecoder net = build_neural_predecoder(30, 4, 12, 10);
    // Thirty inputs of 255 are expected to push at least one pre-activation onto the clamp.
    const std::vector<float> x(30, 255.0f);
    const MlpActivations act = mlp_forward(net, x);
    ASSERT_EQ(act.z1.size(), 12u);
    ASSERT_EQ(act.z2.size(), 10u);
    ASSERT_EQ(act.probabilities.size(), 4u);
    bool hit_clamp = false;
    for (const auto* pair : {&act.z1, &act.z2}) {
        const auto& z = *pair;
        const auto& a = pair == &act.z1 ? act.a1 : act.a2;
        for (size_t i = 0; i < z.size(); ++i) {
            EXPECT_LE(std::fabs(z[i]), 50.0f);
            hit_clamp |= std::fabs(z[i]) == 50.0f;
            // The activation is checked against the clamped pre-activation, not against the raw
            // sum.
            EXPECT_EQ(a[i], z[i] > 0 ? z[i] : 0.01f * z[i]);
        }
    }
    EXPECT_TRUE(hit_clamp);
    for (float p : act.probabilities) EXPECT_TRUE(p >= 0.0f && p <= 1.0f);
}

TEST(NeuralPredecoder, PredictGivesZerosForAnotherLength) {
    const NeuralPredecoder net = build_neural_predecoder(4, 3, std::nullopt, std::nullopt);
    const uint8_t syn[5] = {1, 1, 1, 1, 1};
    EXPECT_EQ(mlp_predict(net, {syn, 5}), std::vector<double>(3, 0.0));
    // A syndrome one byte too long and one two bytes too short both give three zeros.
    EXPECT_EQ(mlp_predict(net, {syn, 3}), std::vector<double>(3, 0.0));
    EXPECT_EQ(mlp_predict(net, {syn, 4}).size(), 3u);
}

TEST(NeuralPredecoder, RefusedTrainingLeavesEveryParameterAsItWas) {
    const std::vector<uint8_t> syn(12, 1), cor(6, 1);
    struct Case {
        const char* what;
        uint64_t h1;
        size_t syn_len, cor_len;
        uint64_t epochs;
        double lr;
    } cases[] = {
        {"no epoch", 3, 12, 6, 0, 0.5},
        {"partial sample", 3, 10, 6, 1, 0.5},
        {"no sample", 3, 0, 6, 1, 0.5},
        {"short targets", 3, 12, 5, 1, 0.5},
        {"NaN rate", 3, 12, 6, 1, std::numeric_limits<double>::quiet_NaN()},
        {"empty hidden layer", 0, 12, 6, 1, 0.5},
    };
    // Each case breaks exactly one guard. 10 bytes are not whole 4-byte samples, and 12 bytes make
    // 3 samples needing 6 target bytes, one more than 5.
    for (const Case& c : cases) {
        NeuralPredecoder net = build_neural_predecoder(4, 2, c.h1, 3);
        const NeuralPredecoder before = net;
        mlp_train(net, {syn.data(), c.syn_len}, {cor.data(), c.cor_len}, c.epochs, c.lr);
        EXPECT_TRUE(same_parameters(net, before)) << c.what;
    }
    // And the accepted version of the same call does change them.
    NeuralPredecoder net = build_neural_predecoder(4, 2, 3, 3);
    const NeuralPredecoder before = net;
    // The same network and data with every guard met, showing that the refused calls did nothing
    // because they were refused.
    mlp_train(net, syn, cor, 1, 0.5);
    EXPECT_FALSE(same_parameters(net, before));
}

TEST(NeuralPredecoder, SizesThatCannotBeAllocatedThrowBadAlloc) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // kMax input columns overflow the w1 product 16 * kMax. A kMax hidden width overflows the
    // round-up. 2^62 output rows are checked against max_size. Two kMax sizes give a mean of kMax
    // / 2 + kMax / 2 + 1 = kMax.
    EXPECT_THROW(build_neural_predecoder(kMax, 2, 2, 2), std::bad_alloc);
    EXPECT_THROW(build_neural_predecoder(2, 2, kMax, 0), std::bad_alloc);
    EXPECT_THROW(build_neural_predecoder(1, uint64_t{1} << 62, 1, 1), std::bad_alloc);
    EXPECT_THROW(build_neural_predecoder(kMax, kMax, std::nullopt, std::nullopt), std::bad_alloc);
}

}  // namespace
}  // namespace velmor
