#include "neural/gnn_training.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "common/checked.h"
#include "common/stop.h"

namespace velmor {
namespace {

inline float clip(float v) {
    if (v != v) return 0.0f;
    if (v < -10.0f) return -10.0f;
    if (v > 10.0f) return 10.0f;
    return v;
}

// out = clip(W^T d): out[c] sums W[r][c] * d[r] over the rows in order,
// from 0, with W as it stands now.
void transposed_product(const Matrix& W, const float* d, uint64_t nd, std::vector<float>& out) {
    out.assign(W.cols, 0.0f);
    const uint64_t rows = std::min(W.rows, nd), cols = W.cols;
    float* __restrict o = out.data();
    for (uint64_t r = 0; r < rows; ++r) {
        const float* __restrict w = W.row(r);
        const float dr = d[r];
        for (uint64_t c = 0; c < cols; ++c) o[c] = o[c] + w[c] * dr;
    }
    for (float& v : out) v = clip(v);
}

struct Run {
    const float* data;
    uint64_t size;
};

// W[r][c] -= lr * (x[c] * d[r] + lambda * W[r][c]) in that float32 order, for
// rows below the gradient's length and columns below both the input's length
// and the row's (an input may be longer than the row); b[r] -= d[r] * lr.
// The input is the concatenation of the runs.
void update(Matrix& W, std::vector<float>& b, const float* d, uint64_t nd, std::initializer_list<Run> x, float lr,
            float lambda) {
    const uint64_t rows = std::min(W.rows, nd);
    for (uint64_t r = 0; r < rows; ++r) {
        float* __restrict w = W.row(r);
        const float dr = d[r];
        uint64_t c = 0;
        for (const Run& run : x) {
            const uint64_t n = std::min(run.size, W.cols - c);
            const float* __restrict in = run.data;
            for (uint64_t i = 0; i < n; ++i) {
                const float p = w[c + i] * lambda;
                float q = in[i] * dr + p;
                q = q * lr;
                w[c + i] = w[c + i] - q;
            }
            c += n;
        }
    }
    const uint64_t nb = std::min<uint64_t>(b.size(), nd);
    for (uint64_t r = 0; r < nb; ++r) b[r] = b[r] - d[r] * lr;
}

// Which message node v averaged for its adjacency entry (n, e), as the
// forward pass chose it; false when it averaged none.
inline bool averaged_message(const LayerCache& c, const AdjacencyEntry& a, uint64_t E, uint64_t* j) {
    if (a.edge >= E) return false;
    if (a.neighbour == c.message_sources[2 * a.edge])
        *j = 2 * a.edge;
    else if (a.neighbour == c.message_sources[2 * a.edge + 1])
        *j = 2 * a.edge + 1;
    else
        return false;
    return c.message_formed[*j] != 0;
}

double output_gradient(float y, double w, double target, uint64_t n) {
    if (!(y < 100.0f)) return 0.0;
    double t = target;
    if (t < 1e-6)
        t = 1e-6;
    else if (t > 100.0)
        t = 100.0;
    const double yd = y;
    const double s = yd >= 0.0 ? 1.0 / (std::exp(-yd) + 1.0) : std::exp(yd) / (std::exp(yd) + 1.0);
    double g = s * (2.0 * (w - t)) * (1.0 / static_cast<double>(n));
    if (g != g) return 0.0;  // a NaN target trains nothing instead of poisoning the model
    return std::clamp(g, -1.0, 1.0);
}

Status train_step(GnnModel& m, const DetectorGraph& g, const std::vector<double>& target, float lr, float lambda,
                  ForwardTrace& t) {
    if (Status ok = gnn_forward_traced(m, g, t); !ok) return ok;
    const uint64_t n_nodes = g.n_nodes, E = g.n_edges, H = m.hidden_size;

    std::vector<float> grad(E);
    for (uint64_t e = 0; e < E; ++e)
        grad[e] = static_cast<float>(output_gradient(t.readout.outputs[e], t.weights[e], target[e], E));

    // Readout, edge by edge, each edge seeing the parameters the previous left.
    EdgeReadout& R = m.edge_readout;
    const ReadoutCache& rc = t.readout;
    const uint64_t Hr = R.w1.rows;
    std::vector<float> G(mul_or_bad_alloc(n_nodes, H), 0.0f);
    std::vector<float> dh, dz, dx;
    for (uint64_t e = 0; e < E; ++e) {
        const float* hidden = rc.hidden.data() + e * Hr;
        const float* mask = rc.masks.data() + e * Hr;
        transposed_product(R.w2, &grad[e], 1, dh);
        update(R.w2, R.b2, &grad[e], 1, {{hidden, Hr}}, lr, lambda);
        dz.resize(std::min<uint64_t>(dh.size(), Hr));
        for (uint64_t k = 0; k < dz.size(); ++k) dz[k] = clip(dh[k] * mask[k]);
        transposed_product(R.w1, dz.data(), dz.size(), dx);
        update(R.w1, R.b1, dz.data(), dz.size(), {{rc.inputs.data() + e * rc.input_width, rc.input_width}}, lr, lambda);
        if (dx.size() >= 2 * H) {
            float* gs = G.data() + g.edge_src[e] * H;
            float* gd = G.data() + g.edge_dst[e] * H;
            for (uint64_t k = 0; k < H; ++k) {
                gs[k] += dx[k];
                gd[k] += dx[H + k];
            }
        }
    }

    // Layers, last to first; G is the gradient of the layer's outputs.
    const float* ef = t.edge_features.data();
    const uint64_t de = t.edge_width;
    std::vector<float> du, dmi;
    for (uint64_t k = m.layers.size(); k-- > 0;) {
        MessagePassingLayer& L = m.layers[k];
        const LayerCache& c = t.layers[k];
        const uint64_t Hk = L.out_dim, in_dim = L.in_dim, width = c.input_width;

        std::vector<float> dzs(mul_or_bad_alloc(n_nodes, Hk));
        for (uint64_t v = 0; v < n_nodes; ++v)
            for (uint64_t i = 0; i < Hk; ++i) dzs[v * Hk + i] = clip(G[v * H + i] * c.masks[v * Hk + i]);

        std::vector<float> P(mul_or_bad_alloc(n_nodes, in_dim), 0.0f);
        std::vector<float> dm(mul_or_bad_alloc(n_nodes, Hk), 0.0f);
        for (uint64_t v = 0; v < n_nodes; ++v) {
            const float* dzv = dzs.data() + v * Hk;
            transposed_product(L.w_update, dzv, Hk, du);
            update(L.w_update, L.b_update, dzv, Hk, {{c.inputs.data() + v * width, width}, {c.means.data() + v * Hk, Hk}},
                   lr, lambda);
            // du splits into the input's gradient and the mean's.
            for (uint64_t i = 0; i < in_dim && i < du.size(); ++i) P[v * in_dim + i] = du[i];
            for (uint64_t i = 0; i < Hk && in_dim + i < du.size(); ++i) dm[v * Hk + i] = du[in_dim + i];
        }

        // Each averaged message receives its share of the mean's gradient.
        std::vector<float> D(mul_or_bad_alloc(mul_or_bad_alloc(E, 2), Hk), 0.0f);
        std::vector<uint8_t> touched(2 * E, 0);
        for (uint64_t v = 0; v < n_nodes; ++v) {
            const uint64_t count = c.neighbour_counts[v];
            if (count == 0) continue;
            const float f = 1.0f / static_cast<float>(count);
            for (const AdjacencyEntry& a : g.neighbours(v)) {
                uint64_t j;
                if (!averaged_message(c, a, E, &j)) continue;
                touched[j] = 1;
                float* Dj = D.data() + j * Hk;
                for (uint64_t i = 0; i < Hk; ++i) Dj[i] += dm[v * Hk + i] * f;
            }
        }

        for (uint64_t j = 0; j < 2 * E; ++j) {
            if (!touched[j]) continue;
            const uint64_t a = c.message_sources[j], e = j / 2;
            if (a == kAbsentNode) continue;
            const float* Dj = D.data() + j * Hk;
            transposed_product(L.w_message, Dj, Hk, dmi);
            update(L.w_message, L.b_message, Dj, Hk, {{c.inputs.data() + a * width, width}, {ef + e * de, de}}, lr,
                   lambda);
            for (uint64_t i = 0; i < in_dim && i < dmi.size(); ++i) P[a * in_dim + i] += dmi[i];
        }

        // The layer below produced this layer's inputs (in_dim == H there).
        if (k > 0) G = std::move(P);
    }
    return {};
}

}  // namespace

std::string mismatched_samples_message(uint64_t n_graphs, uint64_t n_targets) {
    return "graphs and targets must have the same length (got " + std::to_string(n_graphs) + " graphs and " +
           std::to_string(n_targets) + " target lists)";
}

Status gnn_train_epochs(GnnModel& model, std::span<const DetectorGraph> graphs,
                        std::span<const std::vector<double>> targets, uint64_t n_epochs) {
    if (graphs.size() != targets.size()) return fail(mismatched_samples_message(graphs.size(), targets.size()));
    if (n_epochs == 0 || graphs.empty()) return {};
    const float lr = static_cast<float>(model.learning_rate);
    const float lambda = static_cast<float>(model.l2_lambda);
    ForwardTrace trace;
    for (uint64_t epoch = 0; epoch < n_epochs; ++epoch)
        for (size_t i = 0; i < graphs.size(); ++i) {
            stop_point();  // between whole steps only
            if (targets[i].size() != graphs[i].n_edges) continue;
            if (Status ok = train_step(model, graphs[i], targets[i], lr, lambda, trace); !ok) return ok;
        }
    return {};
}

Result<double> gnn_mean_squared_error(const GnnModel& model, std::span<const DetectorGraph> graphs,
                                      std::span<const std::vector<double>> targets) {
    double sum = 0.0;
    uint64_t count = 0;
    const size_t K = std::min(graphs.size(), targets.size());
    for (size_t i = 0; i < K; ++i) {
        stop_point();
        auto w = gnn_forward(model, graphs[i]);
        if (!w) return fail(w.error());
        const size_t m = std::min(targets[i].size(), w->size());
        // A sample's own sum first, then into the total: the rounding is part of the result.
        double sample_sum = 0.0;
        for (size_t k = 0; k < m; ++k) {
            const double d = (*w)[k] - targets[i][k];
            sample_sum += d * d;
        }
        sum += sample_sum;
        count += m;
    }
    return count ? sum / static_cast<double>(count) : 0.0;
}

Result<double> train_with_lr_search(GnnModel& model, std::span<const DetectorGraph> graphs,
                                    std::span<const std::vector<double>> targets, uint64_t n_epochs) {
    if (graphs.size() != targets.size()) return fail(mismatched_samples_message(graphs.size(), targets.size()));
    // With no samples every run leaves the start untouched.
    if (graphs.empty()) return 0.0;
    const double r0 = model.learning_rate;
    const double base = std::fmax(r0, 1e-6);  // a NaN rate starts the search at 1e-6
    // The model itself stays the start until the end: a run that fails or is
    // stopped leaves it as it was.
    const GnnModel& start = model;
    auto baseline = gnn_mean_squared_error(start, graphs, targets);
    if (!baseline) return baseline;
    double best = *baseline;
    std::optional<GnnModel> best_model;
    for (int i = 0; i < 6; ++i) {
        GnnModel run = start;
        run.learning_rate = std::ldexp(base, -i);
        Status trained = gnn_train_epochs(run, graphs, targets, n_epochs);
        auto err = trained ? gnn_mean_squared_error(run, graphs, targets) : Result<double>(fail(trained.error()));
        if (!err) return err;
        if (std::isfinite(*err) && *err < best) {
            best = *err;
            best_model = std::move(run);
        }
    }
    if (best_model) {
        model = std::move(*best_model);
        model.learning_rate = r0;
    }
    return best;
}

}  // namespace velmor
