/*
 * Builds the graph network with initial weights drawn from a fixed stream, and runs its forward
 * pass. The graph lists are checked and the features narrowed to float32. Each message-passing
 * layer forms up to two messages per edge, one from each endpoint's vector, averages them per node
 * over its adjacency entries and applies a ReLU update; the readout then maps each edge's two
 * endpoint vectors and its features to one softplus weight. gnn_forward_traced fills a
 * ForwardTrace whose caches keep the inputs, messages, means and ReLU masks that training reads
 * later, while gnn_forward keeps only the weights.
 */
#include "neural/gnn_model.h"

#include <algorithm>
#include <cmath>

#include "common/checked.h"
#include "common/stop.h"

namespace velmor {
namespace {

Matrix new_matrix(uint64_t rows, uint64_t cols) {
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    // The product goes through mul_or_bad_alloc, so sizes whose product overflows throw instead of
    // yielding a short buffer.
    resize_checked(m.data, mul_or_bad_alloc(rows, cols));
    return m;
}

std::vector<float> zeros(uint64_t n) {
    std::vector<float> v;
    resize_checked(v, n);
    return v;
}

// Draws every entry row by row from the running stream.
void draw_matrix(Matrix& m, uint64_t& state) {
    // Draws are uniform over [-scale, scale), e.g. 8 columns give scale 0.5. A zero-column matrix
    // has no entries, so the scale from dividing by zero is never used.
    const float scale = std::sqrt(2.0f / static_cast<float>(m.cols));
    for (float& w : m.data) w = gnn_init_draw(state, scale);
}

// acc = bias, then acc + w[j] * x[j] over each part in order, all float32.
inline float dot_from(float acc, const float* w, const float* x, uint64_t n) {
    // The bias seeds the sum, and terms are added left to right: acc 0.5, w {1, 2}, x {3, 4} gives
    // 3.5, then 11.5.
    for (uint64_t j = 0; j < n; ++j) acc = acc + w[j] * x[j];
    return acc;
}

// A matrix with rows and columns swapped, so that one input entry meets all
// outputs' weights contiguously.
std::vector<float> transposed(const Matrix& W) {
    std::vector<float> t;
    resize_checked(t, W.data.size());
    // In tiles, so that reads and writes both stay within a few cache lines.
    constexpr uint64_t kTile = 16;
    // Entry (r, c) lands at c * rows + r. In a 2×3 matrix, W[0][2] moves from index 2 to index 4.
    for (uint64_t r0 = 0; r0 < W.rows; r0 += kTile)
        for (uint64_t c0 = 0; c0 < W.cols; c0 += kTile) {
            // Tiles at the right and bottom edges are cut short to the matrix size.
            const uint64_t r1 = std::min(r0 + kTile, W.rows), c1 = std::min(c0 + kTile, W.cols);
            for (uint64_t r = r0; r < r1; ++r)
                for (uint64_t c = c0; c < c1; ++c) t[c * W.rows + r] = W.data[r * W.cols + c];
        }
    return t;
}

// out[i] += sum over j of W[i][first + j] * x[j], j in order, for every output
// i at once: each output still adds its terms in input order (no reordering,
// no fusing), only the outputs advance side by side.
inline void accumulate(float* __restrict out, const float* __restrict wt, uint64_t rows, uint64_t first,
                       const float* __restrict x, uint64_t n) {
    for (uint64_t j = 0; j < n; ++j) {
        const float xj = x[j];
        // In the transposed matrix, column first + j of W is a contiguous run of `rows` floats.
        // `first` lets one matrix serve inputs that are concatenated: the node part starts at 0
        // and the edge part at din.
        const float* __restrict col = wt + (first + j) * rows;
        for (uint64_t i = 0; i < rows; ++i) out[i] = out[i] + col[i] * xj;
    }
}

// The node vectors entering layer k are wider than the layer's rows allow
// (for layer 0: node features wider than node_feat_dim).
std::string shape_text(const char* input, uint64_t k, uint64_t din, const char* part, uint64_t other,
                       uint64_t row) {
    // Layer 0 with din 5, 4 edge features and rows of 8 reads "has 9 values (node vector 5 + edge
    // features 4) but its weight rows hold 8".
    return "Graph does not fit the model: layer " + std::to_string(k) + " " + input + " has " +
           std::to_string(din + other) + " values (node vector " + std::to_string(din) + " + " + part + " " +
           std::to_string(other) + ") but its weight rows hold " + std::to_string(row) +
           "; node features wider than the model's node_feat_dim are refused";
}

Status check_graph_lists(const DetectorGraph& g) {
    const uint64_t n = g.n_nodes, E = g.n_edges;
    // An overflowing product leaves the optional empty, which counts as a mismatch.
    auto node_values = checked_mul(n, g.node_dim);
    auto edge_values = checked_mul(E, kEdgeFeatureDim);
    // `back()` is reached only after the size test has proved there are n + 1 ≥ 1 offsets.
    if (!node_values || g.node_features.size() != *node_values || g.adjacency_offsets.size() != n + 1 ||
        g.adjacency_offsets.back() != g.adjacency.size())
        return fail("Graph lists disagree: node features versus adjacency lists");
    if (!edge_values || g.edge_features.size() != *edge_values)
        return fail("Graph lists disagree: edge features versus n_edges");
    if (g.edge_src.size() < E || g.edge_dst.size() < E)
        return fail("Graph lists disagree: edge_src or edge_dst shorter than n_edges");
    // Once this loop passes, later code can index node rows by edge_src and edge_dst directly.
    for (uint64_t e = 0; e < E; ++e)
        if (g.edge_src[e] >= n || g.edge_dst[e] >= n)
            return fail("Graph lists disagree: edge " + std::to_string(e) + " has an endpoint that is not a node");
    // Non-decreasing offsets keep each node's slice of the adjacency list well formed.
    for (uint64_t v = 0; v < n; ++v)
        if (g.adjacency_offsets[v] > g.adjacency_offsets[v + 1])
            return fail("Graph lists disagree: adjacency offsets");
    return {};
}

// One message-passing layer over node vectors x (n × din) and float32 edge
// features ef (E × de), keeping what training needs in `c`.
Status layer_forward(const MessagePassingLayer& L, uint64_t k, const DetectorGraph& g, const float* x, uint64_t din,
                     const float* ef, uint64_t de, LayerCache& c) {
    const uint64_t n = g.n_nodes, E = g.n_edges, H = L.out_dim;
    // Rows wider than din + de are accepted, and only the first din + de columns are read. Inputs
    // that are wider are refused.
    if (din + de > L.w_message.cols)
        return fail(shape_text("message input", k, din, "edge features", de, L.w_message.cols));
    if (din + H > L.w_update.cols) return fail(shape_text("update input", k, din, "mean message", H, L.w_update.cols));

    c.input_width = din;
    // Kept so that training can form the update and message weight gradients from this layer's own
    // inputs.
    c.inputs.assign(x, x + n * din);
    const std::vector<float> wm = transposed(L.w_message), wu = transposed(L.w_update);
    // Each of the 2E message slots is H floats wide.
    c.messages = zeros(mul_or_bad_alloc(mul_or_bad_alloc(E, 2), H));
    c.message_formed.assign(2 * E, 0);
    c.message_sources.assign(2 * E, kAbsentNode);
    for (uint64_t e = 0; e < E; ++e) {
        const uint64_t ends[2] = {g.edge_src[e], g.edge_dst[e]};
        for (uint64_t side = 0; side < 2; ++side) {
            // Slot 2e is formed from the source's vector and slot 2e + 1 from the destination's.
            const uint64_t a = ends[side], j = 2 * e + side;
            if (a == kAbsentNode) continue;
            c.message_sources[j] = a;
            c.message_formed[j] = 1;
            float* m = c.messages.data() + j * H;
            // The bias seeds the message; then columns [0, din) meet the node vector and [din, din
            // + de) meet the edge features.
            std::copy(L.b_message.begin(), L.b_message.end(), m);
            accumulate(m, wm.data(), H, 0, x + a * din, din);
            accumulate(m, wm.data(), H, din, ef + e * de, de);
        }
    }

    c.neighbour_counts.assign(n, 0);
    c.means = zeros(mul_or_bad_alloc(n, H));
    for (uint64_t v = 0; v < n; ++v) {
        float* mean = c.means.data() + v * H;
        uint64_t count = 0;
        // The message averaged for an entry is the one formed from that neighbour's own vector.
        // Slot 2e is tried first, so for a self-loop the source's slot wins. Entries whose edge is
        // out of range, or whose neighbour is at neither end, are neither added nor counted.
        for (const AdjacencyEntry& a : g.neighbours(v)) {
            if (a.edge >= E) continue;
            uint64_t j;
            if (a.neighbour == c.message_sources[2 * a.edge])
                j = 2 * a.edge;
            else if (a.neighbour == c.message_sources[2 * a.edge + 1])
                j = 2 * a.edge + 1;
            else
                continue;
            if (!c.message_formed[j]) continue;
            const float* m = c.messages.data() + j * H;
            for (uint64_t i = 0; i < H; ++i) mean[i] += m[i];
            ++count;
        }
        // A node with no counted neighbour skips the division, so no 0/0 arises.
        if (count > 0) {
            const float fc = static_cast<float>(count);
            for (uint64_t i = 0; i < H; ++i) mean[i] /= fc;
        }
        // Saved so that training splits the mean's gradient by the same count.
        c.neighbour_counts[v] = count;
    }

    c.outputs = zeros(mul_or_bad_alloc(n, H));
    c.masks = zeros(mul_or_bad_alloc(n, H));
    std::vector<float> z(H);
    for (uint64_t v = 0; v < n; ++v) {
        std::copy(L.b_update.begin(), L.b_update.end(), z.begin());
        accumulate(z.data(), wu.data(), H, 0, x + v * din, din);
        // z = b_update + W_update[:, 0..din) · x_v + W_update[:, din..din+H) · mean_v.
        accumulate(z.data(), wu.data(), H, din, c.means.data() + v * H, H);
        for (uint64_t i = 0; i < H; ++i) {
            const bool on = z[i] > 0.0f;  // NaN is off
            c.outputs[v * H + i] = on ? z[i] : 0.0f;
            // The 1/0 mask lets training pass a gradient only through positive units.
            c.masks[v * H + i] = on ? 1.0f : 0.0f;
        }
    }
    return {};
}

}  // namespace

float gnn_init_draw(uint64_t& s, float scale) {
    for (;;) {
        // Each round advances the state, multiplies it with a masked copy into 128 bits and XORs
        // the two halves. The top 63 bits are then scaled into [0, 1).
        s += 0x2d358dccaa6c78a5ULL;
        const uint64_t t = s ^ 0x8bb84b93962eacc9ULL;
        const unsigned __int128 p = static_cast<unsigned __int128>(t) * s;
        const uint64_t r = static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
        const float u = static_cast<float>(r >> 1) * 0x1p-63f;
        // Float rounding can push u up to exactly 1.0; such a round is rejected and drawn again,
        // so results lie in [-scale, scale).
        if (u < 1.0f) return ((u + u) - 1.0f) * scale;
    }
}

GnnModel build_gnn_model(uint64_t node_feat_dim, uint64_t edge_feat_dim, uint64_t hidden_size, uint64_t n_layers) {
    GnnModel m;
    m.node_feat_dim = node_feat_dim;
    m.edge_feat_dim = edge_feat_dim;
    m.hidden_size = hidden_size;
    const uint64_t H = hidden_size;

    // Every size is checked, and the whole model's size against the
    // machine's memory, before the first allocation.
    const uint64_t readout_in = add_or_bad_alloc(mul_or_bad_alloc(2, H), edge_feat_dim);
    auto layer_floats = [&](uint64_t in_dim) {
        // Both weight matrices' columns plus 2 for the two biases. For in 4, edge 3 and H 8, cols
        // = 7 + 12 = 19, and H × 21 = 168 floats.
        const uint64_t cols = add_or_bad_alloc(add_or_bad_alloc(in_dim, edge_feat_dim), add_or_bad_alloc(in_dim, H));
        return mul_or_bad_alloc(H, add_or_bad_alloc(cols, 2));
    };
    // An upper bound on the readout's floats: w1 is H × readout_in, plus b1, w2 and b2.
    uint64_t total = add_or_bad_alloc(mul_or_bad_alloc(H, add_or_bad_alloc(readout_in, 3)), 1);
    if (n_layers > 0) {
        total = add_or_bad_alloc(total, layer_floats(node_feat_dim));
        // n_layers - 1 cannot wrap here because n_layers > 0.
        total = add_or_bad_alloc(total, mul_or_bad_alloc(n_layers - 1, layer_floats(H)));
    }
    require_memory(add_or_bad_alloc(mul_or_bad_alloc(total, sizeof(float)),
                                    mul_or_bad_alloc(n_layers, sizeof(MessagePassingLayer))));
    resize_checked(m.layers, n_layers);

    for (uint64_t k = 0; k < n_layers; ++k) {
        MessagePassingLayer& L = m.layers[k];
        // Only the first layer reads raw node features; later layers read the previous layer's
        // H-wide outputs.
        L.in_dim = k == 0 ? node_feat_dim : H;
        L.out_dim = H;
        L.edge_dim = edge_feat_dim;
        // The seed depends on sizes only: layers after the first start alike.
        uint64_t s = H ^ 0x9e3779b96e684f51ULL ^ ((L.in_dim + edge_feat_dim) << 32);
        L.w_message = new_matrix(H, add_or_bad_alloc(L.in_dim, edge_feat_dim));
        draw_matrix(L.w_message, s);
        L.b_message = zeros(H);
        L.w_update = new_matrix(H, add_or_bad_alloc(L.in_dim, H));
        // w_update continues the stream that w_message advanced, so its draws differ from
        // w_message's.
        draw_matrix(L.w_update, s);
        L.b_update = zeros(H);
    }

    EdgeReadout& R = m.edge_readout;
    R.in_dim = readout_in;
    R.hidden_dim = H;
    R.out_dim = 1;
    // The readout has its own seed; w2 continues the stream after w1.
    uint64_t s = H ^ 0x9e3779b92a2c0b9dULL ^ (readout_in << 32);
    R.w1 = new_matrix(H, readout_in);
    draw_matrix(R.w1, s);
    R.b1 = zeros(H);
    R.w2 = new_matrix(1, H);
    draw_matrix(R.w2, s);
    R.b2 = zeros(1);
    return m;
}

double gnn_edge_weight(float y) {
    double w;
    // Above 40, log(1 + e^y) equals y to double precision, so exp is skipped.
    if (y > 40.0f) {
        w = static_cast<double>(y);
    } else {
        const double q = std::exp(static_cast<double>(y));
        // Below -40, log(1 + q) ≈ q, and the clamp below lifts it to 1e-6 anyway. For example, y =
        // 0 gives log 2 ≈ 0.693.
        w = y < -40.0f ? q : std::log(q + 1.0);
    }
    // NaN fails both comparisons and passes through unchanged.
    if (w < 1e-6) return 1e-6;
    if (w > 100.0) return 100.0;
    return w;  // NaN stays NaN
}

Status gnn_forward_traced(const GnnModel& model, const DetectorGraph& g, ForwardTrace& t) {
    // Runs first, so that every later index through edge_src, edge_dst and the offsets stays
    // within the lists.
    if (Status ok = check_graph_lists(g); !ok) return ok;
    const uint64_t E = g.n_edges, de = kEdgeFeatureDim;

    std::vector<float> x;
    resize_checked(x, g.node_features.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(g.node_features[i]);
    resize_checked(t.edge_features, g.edge_features.size());
    for (size_t i = 0; i < t.edge_features.size(); ++i) t.edge_features[i] = static_cast<float>(g.edge_features[i]);
    t.edge_width = de;

    t.layers.clear();
    // Clearing first gives fresh caches each call, even when a training loop reuses one trace.
    t.layers.resize(model.layers.size());
    // cur starts as the converted features, node_dim wide, and then follows each layer's outputs,
    // out_dim wide.
    const float* cur = x.data();
    uint64_t width = g.node_dim;
    for (uint64_t k = 0; k < model.layers.size(); ++k) {
        stop_point();  // the forward pass only reads the model
        if (Status ok = layer_forward(model.layers[k], k, g, cur, width, t.edge_features.data(), de, t.layers[k]); !ok)
            return ok;
        cur = t.layers[k].outputs.data();
        width = model.layers[k].out_dim;
    }

    const EdgeReadout& R = model.edge_readout;
    // Per edge: source vector, destination vector, edge features. Width 8 and de 4 give 20. A
    // wider input is allowed, but only the first R.in_dim entries reach w1.
    const uint64_t in_width = add_or_bad_alloc(mul_or_bad_alloc(width, 2), de);
    if (in_width < R.in_dim)
        return fail("Graph does not fit the model: the edge readout input has " + std::to_string(in_width) +
                    " values but needs " + std::to_string(R.in_dim));
    const uint64_t Hr = R.w1.rows;
    ReadoutCache& rc = t.readout;
    rc.input_width = in_width;
    rc.inputs = zeros(mul_or_bad_alloc(E, in_width));
    rc.hidden = zeros(mul_or_bad_alloc(E, Hr));
    rc.masks = zeros(mul_or_bad_alloc(E, Hr));
    rc.outputs = zeros(E);
    resize_checked(t.weights, E);
    const std::vector<float> w1 = transposed(R.w1);
    for (uint64_t e = 0; e < E; ++e) {
        float* in = rc.inputs.data() + e * in_width;
        // These copies rely on check_graph_lists having bounded both endpoints below n_nodes.
        std::copy(cur + g.edge_src[e] * width, cur + (g.edge_src[e] + 1) * width, in);
        std::copy(cur + g.edge_dst[e] * width, cur + (g.edge_dst[e] + 1) * width, in + width);
        std::copy(t.edge_features.data() + e * de, t.edge_features.data() + (e + 1) * de, in + 2 * width);
        float* hidden = rc.hidden.data() + e * Hr;
        float* mask = rc.masks.data() + e * Hr;
        std::copy(R.b1.begin(), R.b1.end(), hidden);
        accumulate(hidden, w1.data(), Hr, 0, in, R.in_dim);
        for (uint64_t i = 0; i < Hr; ++i) {
            const bool on = hidden[i] > 0.0f;
            if (!on) hidden[i] = 0.0f;
            mask[i] = on ? 1.0f : 0.0f;
        }
        // The single row of w2 meets the hidden units, seeded with b2[0].
        const float y = dot_from(R.b2[0], R.w2.row(0), hidden, R.hidden_dim);
        rc.outputs[e] = y;
        t.weights[e] = gnn_edge_weight(y);
    }
    return {};
}

// Runs the traced pass and keeps only the weights.
Result<std::vector<double>> gnn_forward(const GnnModel& model, const DetectorGraph& graph) {
    ForwardTrace t;
    if (Status ok = gnn_forward_traced(model, graph, t); !ok) return fail(ok.error());
    return std::move(t.weights);
}

Result<std::pair<std::vector<double>, std::vector<double>>> gnn_predict_with_node_probs(const GnnModel& model,
                                                                                         const DetectorGraph& g) {
    auto w = gnn_forward(model, g);
    if (!w) return fail(w.error());
    std::vector<double> sum(g.n_nodes, 0.0);
    std::vector<uint64_t> count(g.n_nodes, 0);
    // After a successful forward pass the minimum equals n_edges, because the checks require at
    // least that many endpoints.
    const uint64_t m = std::min({static_cast<uint64_t>(w->size()), static_cast<uint64_t>(g.edge_src.size()),
                                 static_cast<uint64_t>(g.edge_dst.size())});
    for (uint64_t e = 0; e < m; ++e) {
        // Each edge adds its weight to both ends, so a self-loop counts twice at its one node.
        sum[g.edge_src[e]] += (*w)[e];
        ++count[g.edge_src[e]];
        sum[g.edge_dst[e]] += (*w)[e];
        ++count[g.edge_dst[e]];
    }
    std::vector<double> probs(g.n_nodes);
    for (uint64_t v = 0; v < g.n_nodes; ++v) {
        const double mean = count[v] ? sum[v] / static_cast<double>(count[v]) : 0.0;
        // The logistic of mean - 1: a mean of 1 gives 0.5. A node with no edges has mean 0 and
        // gives 1 / (e + 1) ≈ 0.269.
        probs[v] = 1.0 / (std::exp(1.0 - mean) + 1.0);
    }
    return std::pair{std::move(w).value(), std::move(probs)};
}

}  // namespace velmor
