// The graph network: message-passing layers over the detector graph and a
// per-edge readout through softplus.  float32 parameters and arithmetic,
// float64 at the interfaces; initial weights from a fixed generator seeded by
// the sizes, so equal sizes give identical models.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "neural/detector_graph.h"

namespace velmor {

// Row-major, one flat allocation: row r holds the weights that output r
// applies to the input entries in order.
struct Matrix {
    uint64_t rows = 0;
    uint64_t cols = 0;
    std::vector<float> data;

    float* row(uint64_t r) { return data.data() + r * cols; }
    const float* row(uint64_t r) const { return data.data() + r * cols; }
    bool operator==(const Matrix&) const = default;
};

struct MessagePassingLayer {
    Matrix w_message;  // hidden × (in_dim + edge_dim)
    std::vector<float> b_message;
    Matrix w_update;   // hidden × (in_dim + hidden)
    std::vector<float> b_update;
    uint64_t out_dim = 0;
    uint64_t in_dim = 0;
    uint64_t edge_dim = 0;
};

struct EdgeReadout {
    Matrix w1;  // hidden × (2 hidden + edge_dim)
    std::vector<float> b1;
    Matrix w2;  // 1 × hidden
    std::vector<float> b2;
    uint64_t in_dim = 0;
    uint64_t hidden_dim = 0;
    uint64_t out_dim = 1;
};

struct GnnModel {
    std::vector<MessagePassingLayer> layers;
    EdgeReadout edge_readout;
    uint64_t node_feat_dim = 0;
    uint64_t edge_feat_dim = 0;
    uint64_t hidden_size = 0;
    double learning_rate = 0.01;
    double l2_lambda = 1e-5;
};

// Any sizes build a model; sizes whose arrays cannot be allocated throw
// std::bad_alloc (checked before any allocation is attempted).
GnnModel build_gnn_model(uint64_t node_feat_dim, uint64_t edge_feat_dim, uint64_t hidden_size, uint64_t n_layers);

// The wyrand draw behind the initial weights, for tests: the next value of
// ((u + u) - 1) * scale from state s.
float gnn_init_draw(uint64_t& state, float scale);

inline constexpr uint64_t kAbsentNode = ~uint64_t{0};

// What one layer's forward pass keeps for training.  Rows are flat: `inputs`
// n × input width, `outputs`/`means`/`masks` n × hidden, `messages` 2E ×
// hidden (entry 2e formed from edge e's source vector, 2e+1 from its
// destination's), `message_formed` says which of them exist.
struct LayerCache {
    uint64_t input_width = 0;
    std::vector<float> inputs;
    std::vector<float> outputs;
    std::vector<float> messages;
    std::vector<uint8_t> message_formed;
    std::vector<uint64_t> message_sources;  // kAbsentNode for an absent endpoint
    std::vector<uint64_t> neighbour_counts;
    std::vector<float> means;
    std::vector<float> masks;
};

// What the readout keeps per edge: the input copy (input_width values per
// edge), hidden activations and masks (hidden per edge), the output y.
struct ReadoutCache {
    uint64_t input_width = 0;
    std::vector<float> inputs;
    std::vector<float> hidden;
    std::vector<float> masks;
    std::vector<float> outputs;
};

// A whole forward pass with everything training needs; the graph's features
// narrowed to float32 are kept too (edge features feed the message inputs).
struct ForwardTrace {
    std::vector<LayerCache> layers;
    ReadoutCache readout;
    std::vector<double> weights;
    std::vector<float> edge_features;  // E × kEdgeFeatureDim-wide rows, float32
    uint64_t edge_width = 0;
};

// One float64 weight per edge in [1e-6, 100] (NaN stays NaN).  Fails, with a
// message for the user, on a graph that breaks the shape contract (node
// features wider than the model takes) or whose lists disagree.
Result<std::vector<double>> gnn_forward(const GnnModel& model, const DetectorGraph& graph);
Status gnn_forward_traced(const GnnModel& model, const DetectorGraph& graph, ForwardTrace& trace);

// (edge weights, one probability per node: 1 / (exp(1 - mean weight) + 1)).
Result<std::pair<std::vector<double>, std::vector<double>>> gnn_predict_with_node_probs(const GnnModel& model,
                                                                                         const DetectorGraph& graph);

// softplus of the readout output, clamped to [1e-6, 100].
double gnn_edge_weight(float y);

}  // namespace velmor
