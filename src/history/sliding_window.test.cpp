#include "history/sliding_window.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/decoder.h"
#include "core/utils.h"

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;
using Doubles = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const CheckLists kRep = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};

DecayWindow decay(uint64_t w, double f) {
    auto r = build_decay_window(kRep, std::nullopt, w, f);
    if (!r) throw std::runtime_error(r.error());
    return std::move(r).value();
}

TEST(SlidingWindowBuild, FailuresInOrder) {
    struct Case {
        CheckLists checks;
        uint64_t w;
        double f;
        std::string message;
    } cases[] = {
        {{}, 0, kNaN, "check_to_qubits must be non-empty"},
        {{{0}, {}}, 0, kNaN, "All checks must be non-empty"},
        {{{0, 4294967295u}}, 0, kNaN, "Invalid qubit index (u32::MAX)"},
        {kRep, 0, kNaN, "window_size must be > 0"},
        {kRep, 1, kNaN, "decay_factors[0] must be in [0.0, 1.0]"},
        {kRep, 1, 1.5, "decay_factors[0] must be in [0.0, 1.0]"},
        {kRep, 1, -0.25, "decay_factors[0] must be in [0.0, 1.0]"},
    };
    for (const auto& c : cases) {
        auto r = build_decay_window(c.checks, std::nullopt, c.w, c.f);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
    for (double f : {0.0, 1.0}) EXPECT_TRUE(build_decay_window(kRep, std::nullopt, 1, f).ok());
    auto st = build_sliding_space_time({}, Bytes{}, std::nullopt, 0, Doubles{}, Doubles{});
    EXPECT_EQ(st.error(), "window_size must be > 0");
    st = build_sliding_space_time(kRep, Bytes(5, 0), std::nullopt, 2, Doubles(6, 0.1), Doubles(4, 0.1));
    EXPECT_EQ(st.error(), "p_meas length 4 must match check_to_qubits length 5");
}

TEST(SlidingWindow, DecayPowerIsRepeatedSquaring) {
    EXPECT_EQ(decay_power(0.8, 0), 1.0);
    EXPECT_EQ(decay_power(0.0, 0), 1.0);
    EXPECT_EQ(decay_power(0.8, 3), 0.8 * (0.8 * 0.8));
    EXPECT_EQ(decay_power(0.8, 4), (0.8 * 0.8) * (0.8 * 0.8));
    EXPECT_EQ(decay_power(0.8, 5), 0.8 * ((0.8 * 0.8) * (0.8 * 0.8)));
    EXPECT_EQ(decay_power(2.0, -2), 0.25);
}

// Which checks count as fired for rounds in which only check 2 fired, at the
// given ages (0 = newest).
Bytes window_bits_for(double f, uint64_t w, const std::vector<uint64_t>& ages) {
    auto d = decay(w, f);
    uint64_t oldest = 0;
    for (uint64_t a : ages) oldest = std::max(oldest, a);
    Bytes out;
    for (uint64_t t = 0; t <= oldest; ++t) {
        const uint64_t age = oldest - t;
        Bytes round(5, 0);
        for (uint64_t a : ages)
            if (a == age) round[2] = 1;
        out = sliding_window_update(d, round);
    }
    return out;
}

TEST(SlidingWindow, DecayScores) {
    auto ref = decay(10, 0.8);
    const Bytes fired = uf_decode(ref.uf, Bytes{0, 0, 1, 0, 0});
    const Bytes quiet = uf_decode(ref.uf, Bytes(5, 0));
    struct Case {
        double f;
        uint64_t w;
        std::vector<uint64_t> ages;
        bool defect;
    } cases[] = {
        {0.8, 10, {3}, true},       // 0.512
        {0.8, 10, {4}, false},      // 0.4096
        {0.8, 10, {4, 5}, true},    // 0.4096 + 0.32768
        {0.8, 3, {4, 5}, false},    // both fell out of the window
        {1.0, 10, {9}, true},       // factor 1: an OR of the window
        {1.0, 10, {10}, false},
        {0.0, 10, {0}, true},       // factor 0: only the newest round
        {0.0, 10, {1, 2, 3}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window_bits_for(c.f, c.w, c.ages), c.defect ? fired : quiet) << c.f << " " << c.ages.size();
}

TEST(SlidingWindow, WindowSlidesAndCounts) {
    std::mt19937 rng(21);
    const uint64_t w = 4;
    auto d = decay(w, 0.9);
    std::vector<Bytes> seen;
    for (uint64_t t = 0; t < w + 3; ++t) {
        Bytes round(5);
        for (auto& b : round) b = static_cast<uint8_t>(rng() % 4);  // 2 counts as 0
        seen.push_back(round);
        (void)sliding_window_update(d, round);
    }
    EXPECT_EQ(d.current_round, w + 3);
    EXPECT_EQ(d.packed_rounds.size(), w);
    // The same last w rounds in a fresh window decode the same.
    auto fresh = decay(w, 0.9);
    for (size_t i = seen.size() - w; i < seen.size(); ++i) (void)sliding_window_update(fresh, seen[i]);
    Bytes a(6, 0), b(6, 0);
    sliding_window_decode(d, a);
    sliding_window_decode(fresh, b);
    EXPECT_EQ(a, b);
    std::vector<Bytes> last(seen.end() - w, seen.end());
    EXPECT_EQ(sliding_window_detector_history(d), compute_detector_differences(last));
    // An explicit syndrome leaves the window alone.
    EXPECT_EQ(sliding_window_decode_syndrome(d, Bytes{1, 0, 0, 0, 0}), uf_decode(d.uf, Bytes{1, 0, 0, 0, 0}));
    EXPECT_EQ(sliding_window_decode_syndrome(d, Bytes{1, 0}), Bytes(6, 0));
    Bytes again(6, 0);
    sliding_window_decode(d, again);
    EXPECT_EQ(again, a);
    // A wrong length changes nothing.
    EXPECT_EQ(sliding_window_update(d, Bytes(3, 1)), Bytes(6, 0));
    EXPECT_EQ(d.current_round, w + 3);
    sliding_window_flush(d);
    EXPECT_EQ(d.current_round, 0u);
    EXPECT_TRUE(sliding_window_detector_history(d).empty());
    Bytes empty(6, 0);
    sliding_window_decode(d, empty);
    EXPECT_EQ(empty, uf_decode(d.uf, Bytes(5, 0)));
}

TEST(SlidingWindowSpaceTime, EqualsTheSpaceTimeDecoder) {
    std::mt19937 rng(31);
    const Bytes types{1, 0, 0, 1, 0};
    auto r = build_sliding_space_time(kRep, types, std::nullopt, 3, Doubles(6, 0.04), Doubles(5, 0.03));
    ASSERT_TRUE(r.ok());
    DecayWindow& d = *r;
    EXPECT_EQ(d.decay_factor(), 1.0);
    auto ref = build_space_time_decoder(kRep, types, std::nullopt, 3, Doubles(6, 0.04), Doubles(5, 0.03));
    ASSERT_TRUE(ref.ok());
    Bytes none(6, 0);
    sliding_window_decode(d, none);
    EXPECT_EQ(none, Bytes(6, 0));
    for (int t = 0; t < 8; ++t) {
        Bytes round(5);
        for (auto& b : round) b = rng() % 4 == 0;
        ASSERT_TRUE(space_time_push_round(*ref, round).ok());
        EXPECT_EQ(sliding_window_update(d, round), space_time_decode(*ref));
    }
    EXPECT_EQ(d.current_round, 8u);
    EXPECT_TRUE(sliding_window_detector_history(d).empty());
    sliding_window_flush(d);
    EXPECT_EQ(d.space_time->n_rounds_buffered(), 0u);
    Bytes out(6, 0);
    sliding_window_decode(d, out);
    EXPECT_EQ(out, Bytes(6, 0));
}

}  // namespace
}  // namespace velmor
