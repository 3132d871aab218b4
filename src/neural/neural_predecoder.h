// A small dense predecoder: syndrome bytes in, one probability per output.
// Two leaky-ReLU hidden layers and a sigmoid output layer, float32
// parameters initialised from the layer sizes alone (so the same sizes always
// give the same network), and online stochastic-gradient training.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmor {

// Each weight matrix is one flat block laid out in tiles of kMlpTile rows so
// that a forward pass runs kMlpTile independent row sums side by side in
// vector registers, each still summed in index order: element (r, c) of a
// matrix with `cols` columns sits at mlp_index(r, c, cols).  The last tile is
// padded with rows of zeros that stay zero.
inline constexpr uint64_t kMlpTile = 16;
inline uint64_t mlp_index(uint64_t r, uint64_t c, uint64_t cols) {
    return (r / kMlpTile) * kMlpTile * cols + c * kMlpTile + r % kMlpTile;
}

struct NeuralPredecoder {
    std::vector<float> w1;  // n_hidden1 x n_input
    std::vector<float> b1;  // n_hidden1
    std::vector<float> w2;  // n_hidden2 x n_hidden1
    std::vector<float> b2;  // n_hidden2
    std::vector<float> w3;  // n_output x n_hidden2
    std::vector<float> b3;  // n_output
    uint64_t n_input = 0;
    uint64_t n_hidden1 = 0;
    uint64_t n_hidden2 = 0;
    uint64_t n_output = 0;
};

// One forward pass; pre-activations are kept after clamping to [-50, 50].
struct MlpActivations {
    std::vector<float> probabilities;  // n_output
    std::vector<float> a1;             // n_hidden1
    std::vector<float> a2;             // n_hidden2
    std::vector<float> z1;             // n_hidden1
    std::vector<float> z2;             // n_hidden2
};

// An absent hidden width is (n_input + n_output) / 2, rounded down.
// Throws std::bad_alloc when a parameter block cannot be sized or allocated.
NeuralPredecoder build_neural_predecoder(uint64_t n_input, uint64_t n_output, std::optional<uint64_t> n_hidden1,
                                         std::optional<uint64_t> n_hidden2);

// `input` must hold n_input values.  Reuses `out`'s buffers.
void mlp_forward(const NeuralPredecoder& net, std::span<const float> input, MlpActivations& out);
MlpActivations mlp_forward(const NeuralPredecoder& net, std::span<const float> input);

// Probabilities of a syndrome whose bytes are taken as numbers (0 to 255);
// n_output zeros when its length is not n_input.
std::vector<double> mlp_predict(const NeuralPredecoder& net, std::span<const uint8_t> syndrome);

// Online training over samples stored back to back: n_input bytes per
// syndrome, n_output bytes per target.  Silently does nothing on an empty
// layer, a syndrome block that is not a whole positive number of samples, too
// few target bytes, zero epochs or a NaN learning rate; the rate is clamped to
// [1e-8, 1].
void mlp_train(NeuralPredecoder& net, std::span<const uint8_t> syndromes, std::span<const uint8_t> corrections,
               uint64_t n_epochs, double learning_rate);

}  // namespace velmor
