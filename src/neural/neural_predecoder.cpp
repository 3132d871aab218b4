/*
 * Builds, runs and trains the three-layer dense predecoder, keeping each weight matrix in the
 * tiled layout of mlp_index. build_neural_predecoder sizes every block first, then draws the
 * weights from a generator seeded only by the layer sizes. mlp_forward chains dense, leaky and
 * sigmoid. mlp_train runs one forward pass per sample, then walks the layers backwards, calling
 * back_sum before descend on each layer so that the error sent down uses the weights as they were.
 * The SSE kernels keep every row or column sum in plain index order from -0.0, so results equal a
 * scalar loop that adds in that order.
 */
#include "neural/neural_predecoder.h"

#include <emmintrin.h>  // SSE2, the x86-64 baseline

#include <algorithm>
#include <cmath>
#include <new>

#include "common/checked.h"
#include "common/stop.h"
#include "common/wyrand.h"

namespace velmor {
namespace {

// Pre-activations are held to [-50, 50] before any activation is applied. The leaky ReLU's
// negative-side slope is 0.01.
constexpr float kClamp = 50.0f;
constexpr float kLeak = 0.01f;

constexpr size_t kTile = kMlpTile;

// Tiles needed for `rows`, rounded up without forming rows + kTile - 1, which could overflow: 37
// rows give 2 + 1 = 3 tiles.
size_t tile_count(size_t rows) { return rows / kTile + (rows % kTile != 0); }

// Rows are drawn in order, each from its first value to its last, whatever the layout.
void fill_layer(Wyrand& rng, std::vector<float>& w, uint64_t rows, uint64_t fan_in) {
    if (rows == 0 || fan_in == 0) return;  // a zero fan-in has no scale and no weights
    // Each weight is a uniform draw mapped through 2u - 1 and scaled by sqrt(2 / fan_in). For
    // example, fan_in 13 gives a scale of about 0.39.
    const float scale = std::sqrt(2.0f / static_cast<float>(fan_in));
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t c = 0; c < fan_in; ++c)
            w[mlp_index(r, c, fan_in)] = static_cast<float>(2.0 * rng.uniform() - 1.0) * scale;
}

// An absent count comes from overflowed checked arithmetic. Both an absent count and one above
// max_size throw before anything is allocated.
size_t checked_count(std::optional<uint64_t> n) {
    if (!n || *n > std::vector<float>().max_size()) throw std::bad_alloc();
    return static_cast<size_t>(*n);
}

// Floats for a matrix of `rows` x `cols`, its last tile padded.
size_t matrix_size(uint64_t rows, uint64_t cols) {
    // Rows are rounded up to a whole tile, so a 37 x 13 matrix takes 48 * 13 = 624 floats.
    // Overflow in the rounding or in the product throws.
    const auto padded = checked_add<uint64_t>(rows, kTile - 1);
    if (!padded) throw std::bad_alloc();
    return checked_count(checked_mul<uint64_t>(*padded / kTile * kTile, cols));
}

float clamp_pre(float z) {
    // Written so that NaN passes through, as a plain clamp does.
    return z < -kClamp ? -kClamp : (z > kClamp ? kClamp : z);
}
float leaky(float z) { return z > 0.0f ? z : kLeak * z; }
float slope(float z) { return z > 0.0f ? 1.0f : kLeak; }
// The two branches keep exp's argument at or below zero, so it cannot overflow however large |z|
// is.
float sigmoid(float z) {
    if (z >= 0.0f) return 1.0f / (1.0f + std::exp(-z));
    const float e = std::exp(z);
    return e / (1.0f + e);
}

// z[r] = clamp(w[r] . x + b[r]), each dot product summed in index order from
// -0.0: the lanes of a tile are separate sums, so vectors change no result.
void dense(const float* w, const float* b, size_t rows, size_t cols, const float* x, float* z) {
    alignas(16) float sums[kTile];
    for (size_t t = 0; t < tile_count(rows); ++t) {
        // Within a tile, column c's 16 row weights are contiguous. Each column step therefore
        // loads them as four vectors and advances p by kTile.
        const float* p = w + t * kTile * cols;
        __m128 s0 = _mm_set1_ps(-0.0f), s1 = s0, s2 = s0, s3 = s0;
        for (size_t c = 0; c < cols; ++c, p += kTile) {
            const __m128 xc = _mm_set1_ps(x[c]);
            s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(p), xc));
            s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(p + 4), xc));
            s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(p + 8), xc));
            s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(p + 12), xc));
        }
        _mm_store_ps(sums, s0);
        _mm_store_ps(sums + 4, s1);
        _mm_store_ps(sums + 8, s2);
        _mm_store_ps(sums + 12, s3);
        // Padding lanes of the last tile are summed from zero weights but never stored. Only n
        // lanes reach z, e.g. 37 - 32 = 5 of 16.
        const size_t base = t * kTile, n = std::min(kTile, rows - base);
        for (size_t l = 0; l < n; ++l) z[base + l] = clamp_pre(sums[l] + b[base + l]);
    }
}

// err[c] = sum over rows r, in row order, of w[r][c] * delta[r]: the error
// sent back through a layer, read before that layer's weights change.  Full
// tiles run four columns at once, transposing 4x4 blocks so that each column
// still adds its rows one after another.
void back_sum(const float* w, size_t rows, size_t cols, const float* delta, float* err) {
    // Starting from -0.0 lets the first added product come through exactly, sign of zero included.
    for (size_t c = 0; c < cols; ++c) err[c] = -0.0f;
    for (size_t t = 0; t < tile_count(rows); ++t) {
        const float* p = w + t * kTile * cols;
        const float* d = delta + t * kTile;
        const size_t n = std::min(kTile, rows - t * kTile);
        size_t c = 0;
        // Only full tiles take the vector path, because each transpose reads 16 rows per column.
        // Partial tiles and the last fewer-than-four columns fall to the scalar loop.
        if (n == kTile) {
            for (; c + 4 <= cols; c += 4) {
                // q points at column c of this tile, and the next three columns follow kTile
                // floats apart. Loading offset g from each gives a 4x4 block covering rows g..g+3.
                const float* q = p + c * kTile;
                __m128 e = _mm_loadu_ps(err + c);
                for (size_t g = 0; g < kTile; g += 4) {
                    __m128 v0 = _mm_loadu_ps(q + g), v1 = _mm_loadu_ps(q + kTile + g);
                    __m128 v2 = _mm_loadu_ps(q + 2 * kTile + g), v3 = _mm_loadu_ps(q + 3 * kTile + g);
                    _MM_TRANSPOSE4_PS(v0, v1, v2, v3);  // v_l: row g + l over columns c .. c + 3
                    // Rows g, g+1, g+2 and g+3 are added in that order, the same order the scalar
                    // loop uses. Each column's sum therefore keeps row order across all tiles.
                    e = _mm_add_ps(e, _mm_mul_ps(v0, _mm_set1_ps(d[g])));
                    e = _mm_add_ps(e, _mm_mul_ps(v1, _mm_set1_ps(d[g + 1])));
                    e = _mm_add_ps(e, _mm_mul_ps(v2, _mm_set1_ps(d[g + 2])));
                    e = _mm_add_ps(e, _mm_mul_ps(v3, _mm_set1_ps(d[g + 3])));
                }
                _mm_storeu_ps(err + c, e);
            }
        }
        for (; c < cols; ++c) {
            const float* q = p + c * kTile;
            float e = err[c];
            for (size_t l = 0; l < n; ++l) e += q[l] * d[l];
            err[c] = e;
        }
    }
}

// w[r][c] -= in[c] * (delta[r] * step); b[r] -= delta[r] * step.  Padding
// rows are never touched, so they stay zero.
void descend(float* w, float* b, size_t rows, size_t cols, const float* delta, const float* in, float step) {
    alignas(16) float g[kTile];
    for (size_t t = 0; t < tile_count(rows); ++t) {
        float* p = w + t * kTile * cols;
        const size_t base = t * kTile, n = std::min(kTile, rows - base);
        for (size_t l = 0; l < n; ++l) {
            // Each scaled delta is computed once per tile and reused for every column.
            g[l] = delta[base + l] * step;
            b[base + l] -= g[l];
        }
        // A full tile updates all 16 lanes with vectors. A partial tile touches only its n real
        // lanes, which is what keeps padding rows at zero.
        if (n == kTile) {
            const __m128 g0 = _mm_load_ps(g), g1 = _mm_load_ps(g + 4), g2 = _mm_load_ps(g + 8),
                         g3 = _mm_load_ps(g + 12);
            for (size_t c = 0; c < cols; ++c, p += kTile) {
                const __m128 xc = _mm_set1_ps(in[c]);
                _mm_storeu_ps(p, _mm_sub_ps(_mm_loadu_ps(p), _mm_mul_ps(xc, g0)));
                _mm_storeu_ps(p + 4, _mm_sub_ps(_mm_loadu_ps(p + 4), _mm_mul_ps(xc, g1)));
                _mm_storeu_ps(p + 8, _mm_sub_ps(_mm_loadu_ps(p + 8), _mm_mul_ps(xc, g2)));
                _mm_storeu_ps(p + 12, _mm_sub_ps(_mm_loadu_ps(p + 12), _mm_mul_ps(xc, g3)));
            }
        } else {
            for (size_t c = 0; c < cols; ++c, p += kTile)
                for (size_t l = 0; l < n; ++l) p[l] -= in[c] * g[l];
        }
    }
}

}  // namespace

NeuralPredecoder build_neural_predecoder(uint64_t n_input, uint64_t n_output, std::optional<uint64_t> n_hidden1,
                                         std::optional<uint64_t> n_hidden2) {
    // The mean rounded down, without overflowing the sum.
    const uint64_t mean = n_input / 2 + n_output / 2 + (n_input & n_output & 1);
    NeuralPredecoder net;
    net.n_input = n_input;
    net.n_output = n_output;
    // An absent width falls back to the mean: 13 and 6 give 6 + 3 + 0 = 9. Two odd sizes add back
    // the lost half, as 5 and 7 give 2 + 3 + 1 = 6.
    net.n_hidden1 = n_hidden1.value_or(mean);
    net.n_hidden2 = n_hidden2.value_or(mean);

    // Every block is sized before any is allocated, so a refusal costs nothing.
    const size_t n_w1 = matrix_size(net.n_hidden1, n_input);
    const size_t n_w2 = matrix_size(net.n_hidden2, net.n_hidden1);
    const size_t n_w3 = matrix_size(n_output, net.n_hidden2);
    const size_t n_b1 = checked_count(net.n_hidden1);
    const size_t n_b2 = checked_count(net.n_hidden2);
    const size_t n_b3 = checked_count(n_output);

    // resize value-initialises every float, so biases and padding rows start at +0.0.
    net.w1.resize(n_w1);
    net.b1.resize(n_b1);
    net.w2.resize(n_w2);
    net.b2.resize(n_b2);
    net.w3.resize(n_w3);
    net.b3.resize(n_b3);

    // The seed mixes only the four sizes, so identical sizes reproduce identical weights. An
    // absent width resolved to 9 seeds exactly like an explicit 9.
    Wyrand rng{(n_input << 48) ^ (n_output << 32) ^ (net.n_hidden1 << 16) ^ net.n_hidden2 ^ 0x9e3779b97f4a7c15ULL};
    // All three layers draw from one stream in this order, so reordering these calls changes the
    // weights of the later layers.
    fill_layer(rng, net.w1, net.n_hidden1, n_input);
    fill_layer(rng, net.w2, net.n_hidden2, net.n_hidden1);
    fill_layer(rng, net.w3, n_output, net.n_hidden2);
    return net;
}

void mlp_forward(const NeuralPredecoder& net, std::span<const float> input, MlpActivations& out) {
    const size_t h1 = net.n_hidden1, h2 = net.n_hidden2, n_out = net.n_output;
    // Resizing keeps the capacity of a caller's buffers, which mlp_train relies on when it reuses
    // one MlpActivations for every sample.
    out.z1.resize(h1);
    out.a1.resize(h1);
    out.z2.resize(h2);
    out.a2.resize(h2);
    out.probabilities.resize(n_out);

    // Precondition: input holds at least n_input floats, because only its data pointer reaches
    // dense.
    dense(net.w1.data(), net.b1.data(), h1, net.n_input, input.data(), out.z1.data());
    for (size_t j = 0; j < h1; ++j) out.a1[j] = leaky(out.z1[j]);
    dense(net.w2.data(), net.b2.data(), h2, h1, out.a1.data(), out.z2.data());
    for (size_t m = 0; m < h2; ++m) out.a2[m] = leaky(out.z2[m]);
    // The output pre-activations are only needed as probabilities.
    float* p = out.probabilities.data();
    dense(net.w3.data(), net.b3.data(), n_out, h2, out.a2.data(), p);
    for (size_t k = 0; k < n_out; ++k) p[k] = sigmoid(p[k]);
}

MlpActivations mlp_forward(const NeuralPredecoder& net, std::span<const float> input) {
    MlpActivations out;
    mlp_forward(net, input, out);
    return out;
}

std::vector<double> mlp_predict(const NeuralPredecoder& net, std::span<const uint8_t> syndrome) {
    std::vector<double> result(net.n_output, 0.0);
    if (syndrome.size() != net.n_input) return result;
    // Each byte becomes its numeric value as a float, so a 1 feeds 1.0f and a 255 feeds 255.0f.
    const std::vector<float> x(syndrome.begin(), syndrome.end());
    MlpActivations act;
    mlp_forward(net, x, act);
    for (size_t k = 0; k < net.n_output; ++k) result[k] = act.probabilities[k];
    return result;
}

void mlp_train(NeuralPredecoder& net, std::span<const uint8_t> syndromes, std::span<const uint8_t> corrections,
               uint64_t n_epochs, double learning_rate) {
    const size_t n_in = net.n_input, h1 = net.n_hidden1, h2 = net.n_hidden2, n_out = net.n_output;
    // Every guard returns before any parameter is touched, so a refused call leaves every bit as
    // it was.
    if (n_in == 0 || h1 == 0 || h2 == 0 || n_out == 0 || n_epochs == 0 || std::isnan(learning_rate)) return;
    // The size test also rejects an empty block. For n_in 4, 0 bytes fail the first test and 10
    // bytes fail the remainder test.
    if (syndromes.size() < n_in || syndromes.size() % n_in != 0) return;
    const size_t n_samples = syndromes.size() / n_in;
    // Targets need n_samples * n_out bytes, and an overflowing product refuses training instead of
    // wrapping.
    const auto needed = checked_mul(n_samples, n_out);
    if (!needed || corrections.size() < *needed) return;

    // The rate is clamped in double and then narrowed to float. NaN was already refused above.
    const float step = static_cast<float>(learning_rate < 1e-8 ? 1e-8 : (learning_rate > 1.0 ? 1.0 : learning_rate));
    std::vector<float> x(n_in), target(n_out), d3(n_out), d2(h2), d1(h1);
    MlpActivations act;
    for (uint64_t epoch = 0; epoch < n_epochs; ++epoch) {
        for (size_t s = 0; s < n_samples; ++s) {
            stop_point();  // between whole samples only
            const uint8_t* xs = syndromes.data() + s * n_in;
            const uint8_t* ts = corrections.data() + s * n_out;
            for (size_t i = 0; i < n_in; ++i) x[i] = xs[i];
            for (size_t k = 0; k < n_out; ++k) target[k] = ts[k];
            mlp_forward(net, x, act);

            // p - t is the output error of a sigmoid under binary cross-entropy, so no extra
            // derivative factor is needed here.
            for (size_t k = 0; k < n_out; ++k) d3[k] = act.probabilities[k] - target[k];
            // Layer 2's error is read from w3 before descend changes it. Swapping these two calls
            // would backpropagate through the updated weights.
            back_sum(net.w3.data(), n_out, h2, d3.data(), d2.data());
            descend(net.w3.data(), net.b3.data(), n_out, h2, d3.data(), act.a2.data(), step);

            // The slope is taken at the clamped pre-activation kept from the forward pass.
            for (size_t m = 0; m < h2; ++m) d2[m] *= slope(act.z2[m]);
            back_sum(net.w2.data(), h2, h1, d2.data(), d1.data());
            descend(net.w2.data(), net.b2.data(), h2, h1, d2.data(), act.a1.data(), step);

            for (size_t j = 0; j < h1; ++j) d1[j] *= slope(act.z1[j]);
            // Layer 1 needs no back_sum, because the error at the inputs is never used.
            descend(net.w1.data(), net.b1.data(), h1, n_in, d1.data(), x.data(), step);
        }
    }
}

}  // namespace velmor
