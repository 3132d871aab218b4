/*
 * Tests for graph-network training, the learning-rate search, and the forward pass and build
 * functions they rest on. The helpers build one small four-check detector graph and three samples
 * on it, with each edge's target set by the syndrome bit at that edge's source node. same_params
 * compares every layer and readout tensor exactly, and all_finite looks for NaN or infinity, so
 * tests can check which run the search kept and whether training stayed bounded. The search test
 * depends on build_gnn_model giving the same starting parameters each time it is called with the
 * same sizes.
 */
#include "neural/gnn_training.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Four checks over qubits 0 to 4, placed at the corners of a 2 by 2 square; the check types, base
// weights and qubit count are left absent.
DetectorGraph small_graph(std::vector<uint8_t> syndrome = {1, 0, 1, 0}) {
    return build_detector_graph({{0, 1, 2}, {1, 3}, {2, 3, 4}, {3, 4}}, syndrome,
                                std::vector<std::pair<double, double>>{{0, 0}, {2, 0}, {0, 2}, {2, 2}}, std::nullopt,
                                std::nullopt, std::nullopt);
}

// Exact float equality, not a tolerance: parameters match only if the two models took the very
// same update steps. The learning rate is not compared.
bool same_params(const GnnModel& a, const GnnModel& b) {
    if (a.layers.size() != b.layers.size()) return false;
    for (size_t k = 0; k < a.layers.size(); ++k) {
        const auto &x = a.layers[k], &y = b.layers[k];
        if (!(x.w_message == y.w_message && x.b_message == y.b_message && x.w_update == y.w_update &&
              x.b_update == y.b_update))
            return false;
    }
    const auto &r = a.edge_readout, &s = b.edge_readout;
    return r.w1 == s.w1 && r.b1 == s.b1 && r.w2 == s.w2 && r.b2 == s.b2;
}

bool all_finite(const GnnModel& m) {
    auto finite = [](const std::vector<float>& v) {
        for (float x : v)
            if (!std::isfinite(x)) return false;
        return true;
    };
    for (const auto& L : m.layers)
        if (!finite(L.w_message.data) || !finite(L.b_message) || !finite(L.w_update.data) || !finite(L.b_update))
            return false;
    const auto& R = m.edge_readout;
    return finite(R.w1.data) && finite(R.b1) && finite(R.w2.data) && finite(R.b2);
}

struct Samples {
    std::vector<DetectorGraph> graphs;
    std::vector<std::vector<double>> targets;
};

// Each edge's target is 2.0 when the syndrome marks its source node and 0.3 otherwise; with
// syndrome {0, 1, 0, 0}, only edges leaving node 1 get 2.0.
Samples samples() {
    Samples s;
    for (auto syn : {std::vector<uint8_t>{1, 0, 1, 0}, {0, 1, 0, 0}, {1, 1, 0, 1}}) {
        s.graphs.push_back(small_graph(syn));
        std::vector<double> t;
        for (uint64_t e = 0; e < s.graphs.back().n_edges; ++e) t.push_back(syn[s.graphs.back().edge_src[e]] ? 2.0 : 0.3);
        s.targets.push_back(t);
    }
    return s;
}

// Starts from rate 0.02, so the six runs use 0.02, 0.01, 0.005, 0.0025, 0.00125 and 0.000625.
TEST(GnnTraining, SearchKeepsBestRunAndRestoresRate) {
    Samples s = samples();
    GnnModel m = build_gnn_model(10, 8, 8, 2);
    m.learning_rate = 0.02;
    const double baseline = gnn_mean_squared_error(m, s.graphs, s.targets).value();
    auto best = train_with_lr_search(m, s.graphs, s.targets, 5);
    ASSERT_TRUE(best.ok()) << best.error();
    EXPECT_LT(*best, baseline);
    EXPECT_EQ(m.learning_rate, 0.02);
    EXPECT_DOUBLE_EQ(gnn_mean_squared_error(m, s.graphs, s.targets).value(), *best);
    // The kept parameters are one of the six runs from the same start, none continued from another.
    bool found = false;
    // Each rebuilt model is trained from scratch at 0.02 / 2^i; if the search had continued one
    // run from another, no rebuilt model would match.
    for (int i = 0; i < 6 && !found; ++i) {
        GnnModel run = build_gnn_model(10, 8, 8, 2);
        run.learning_rate = std::ldexp(0.02, -i);
        ASSERT_TRUE(gnn_train_epochs(run, s.graphs, s.targets, 5).ok());
        run.learning_rate = 0.02;
        found = same_params(run, m);
    }
    EXPECT_TRUE(found);
}

TEST(GnnTraining, SearchWithoutImprovementKeepsStart) {
    Samples s = samples();
    GnnModel m = build_gnn_model(10, 8, 8, 2);
    const GnnModel start = m;
    const double baseline = gnn_mean_squared_error(m, s.graphs, s.targets).value();
    // Zero epochs: every run equals the start, none is strictly better.
    auto zero = train_with_lr_search(m, s.graphs, s.targets, 0);
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(*zero, baseline);
    EXPECT_TRUE(same_params(m, start));
    // Runs that diverge to a non-finite error are never kept.
    m.learning_rate = 1e30;
    auto wild = train_with_lr_search(m, s.graphs, s.targets, 3);
    ASSERT_TRUE(wild.ok());
    EXPECT_TRUE(std::isfinite(*wild));
    EXPECT_EQ(m.learning_rate, 1e30);
    // No samples: 0.0 and nothing changes.
    auto none = train_with_lr_search(m, {}, {}, 3);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0.0);
}

// Zero, negative and NaN rates must all start the search at the 1e-6 floor. NaN is checked with
// isnan because NaN never compares equal to itself.
TEST(GnnTraining, SearchFromZeroOrNaNRateStartsAtFloor) {
    Samples s = samples();
    for (double r0 : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        GnnModel m = build_gnn_model(10, 8, 4, 1);
        m.learning_rate = r0;
        auto best = train_with_lr_search(m, s.graphs, s.targets, 2);
        ASSERT_TRUE(best.ok());
        EXPECT_TRUE(std::isnan(r0) ? std::isnan(m.learning_rate) : m.learning_rate == r0);
        // The first run trains at 1e-6.
        GnnModel first = build_gnn_model(10, 8, 4, 1);
        first.learning_rate = 1e-6;
        ASSERT_TRUE(gnn_train_epochs(first, s.graphs, s.targets, 2).ok());
        // The search returns the lowest error it saw, which includes the first run's, so it can be
        // no larger than that run's error.
        EXPECT_LE(*best, gnn_mean_squared_error(first, s.graphs, s.targets).value());
        EXPECT_TRUE(all_finite(m));
    }
}

// The target span is cut to 2 lists against 3 graphs; both training and search must fail before
// touching the parameters or the rate.
TEST(GnnTraining, MismatchedListsRefusedBeforeAnyChange) {
    Samples s = samples();
    GnnModel m = build_gnn_model(10, 8, 4, 1);
    m.learning_rate = 0.3;
    const GnnModel start = m;
    std::span<const std::vector<double>> fewer(s.targets.data(), 2);
    auto trained = gnn_train_epochs(m, s.graphs, fewer, 3);
    ASSERT_FALSE(trained.ok());
    EXPECT_EQ(trained.error(), "graphs and targets must have the same length (got 3 graphs and 2 target lists)");
    auto searched = train_with_lr_search(m, s.graphs, fewer, 3);
    ASSERT_FALSE(searched.ok());
    EXPECT_TRUE(same_params(m, start));
    EXPECT_EQ(m.learning_rate, 0.3);
}

TEST(GnnTraining, NaNTargetsAndLongReadoutInputsStayInBounds) {
    // Without layers the readout reads raw features: 10 + 10 + 8 values for a 2 * 5 + 8 row.
    GnnModel m = build_gnn_model(10, 8, 5, 0);
    Samples s = samples();
    // One NaN target; the parameters must still be finite after training.
    s.targets[0][0] = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(gnn_train_epochs(m, s.graphs, s.targets, 3).ok());
    EXPECT_TRUE(all_finite(m));
    GnnModel deep = build_gnn_model(10, 8, 3, 3);
    ASSERT_TRUE(gnn_train_epochs(deep, s.graphs, s.targets, 3).ok());
    EXPECT_TRUE(all_finite(deep));
}

// With no hidden units, every edge gets the same output, so training can move the output bias
// only.
TEST(GnnTraining, ZeroHiddenAndDegenerateGraphs) {
    GnnModel m = build_gnn_model(10, 8, 0, 2);
    Samples s = samples();
    auto w = gnn_forward(m, s.graphs[0]);
    ASSERT_TRUE(w.ok());
    for (double x : *w) EXPECT_EQ(x, std::log(2.0));  // softplus(0): no hidden unit
    // Only the output bias can learn; every edge then gets the same weight.
    ASSERT_TRUE(gnn_train_epochs(m, s.graphs, s.targets, 2).ok());
    w = gnn_forward(m, s.graphs[0]);
    EXPECT_NE(m.edge_readout.b2[0], 0.0f);
    for (double x : *w) EXPECT_EQ(x, (*w)[0]);
    // An empty graph with an empty target list matches zero edges to zero targets, so training
    // must succeed.
    DetectorGraph empty = build_detector_graph({}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    GnnModel n = build_gnn_model(10, 8, 4, 2);
    std::vector<DetectorGraph> gs{empty};
    std::vector<std::vector<double>> ts{{}};
    ASSERT_TRUE(gnn_train_epochs(n, gs, ts, 2).ok());
}

// Each case breaks one part of the graph: a node feature is dropped, the edge features are cut to
// 8 values, one edge source is dropped, or an edge points at node 99, which does not exist.
// gnn_forward must refuse every one of them.
TEST(GnnModelForward, DisagreeingListsRefused) {
    GnnModel m = build_gnn_model(10, 8, 4, 1);
    DetectorGraph g = small_graph();
    struct Case {
        const char* what;
        void (*breaks)(DetectorGraph&);
    };
    const Case cases[] = {
        {"node features", [](DetectorGraph& x) { x.node_features.pop_back(); }},
        {"edge features", [](DetectorGraph& x) { x.edge_features.resize(8); }},
        {"edge_src", [](DetectorGraph& x) { x.edge_src.pop_back(); }},
        {"endpoint", [](DetectorGraph& x) { x.edge_dst[0] = 99; }},
    };
    for (const Case& c : cases) {
        DetectorGraph broken = g;
        c.breaks(broken);
        auto w = gnn_forward(m, broken);
        EXPECT_FALSE(w.ok()) << c.what;
    }
}

// Sizes whose memory needs overflow, or exceed any real allocation, must surface as std::bad_alloc
// instead of a partly built object.
TEST(GnnModelBuild, HugeSizesAreAllocationFailures) {
    EXPECT_THROW(build_gnn_model(10, 8, uint64_t{1} << 62, 1), std::bad_alloc);
    EXPECT_THROW(build_gnn_model(~uint64_t{0}, 8, 2, 1), std::bad_alloc);
    EXPECT_THROW(build_gnn_model(10, 8, 1 << 20, 1 << 20), std::bad_alloc);
    EXPECT_THROW(build_detector_graph({{0, 1}}, std::vector<uint8_t>{0}, std::nullopt, std::nullopt, std::nullopt,
                                      uint64_t{1} << 62),
                 std::bad_alloc);
}

}  // namespace
}  // namespace velmor
