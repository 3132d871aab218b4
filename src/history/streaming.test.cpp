/*
 * Tests the streaming decoder on a five-check chain: the build failures and their messages, the
 * legacy window against an OR recomputed from every round seen, streaming_decode_rounds against
 * replaying the same rounds after a flush in both modes, and space-time mode against a directly
 * built SpaceTimeDecoder. The helpers throw on a failed build, so tests use decoders by value.
 */
#include "history/streaming.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/decoder.h"
#include "core/utils.h"

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;
using Doubles = std::vector<double>;

// Check i lists qubits i and i+1, so qubits 0 and 5 are each in one check and the qubit count
// comes out as 6.
const CheckLists kRep = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};

StreamingDecoder legacy(uint64_t h, const CheckLists& checks = kRep) {
    auto r = build_or_history(checks, std::nullopt, h);
    if (!r) throw std::runtime_error(r.error());
    return std::move(r).value();
}

StreamingDecoder space_time(uint64_t h, const CheckLists& checks = kRep) {
    const size_t n = checks.size();
    Bytes types(n);
    // For five checks this gives types {0, 0, 1, 0, 0}. p_data has one entry per qubit (6) and
    // p_meas one per check.
    for (size_t i = 0; i < n; ++i) types[i] = i % 3 == 2 ? 1 : 0;
    auto r = build_streaming_space_time(checks, types, std::nullopt, h, Doubles(n + 1, 0.05), Doubles(n, 0.02));
    if (!r) throw std::runtime_error(r.error());
    return std::move(r).value();
}

TEST(StreamingBuild, Failures) {
    struct Case {
        bool space_time;
        CheckLists checks;
        uint64_t h;
        Bytes types;
        std::string message;
    } cases[] = {
        {false, {}, 0, {}, "history_size must be > 0"},
        {false, {}, 1, {}, "check_to_qubits must be non-empty"},
        {false, {{0}, {}}, 1, {}, "All checks must be non-empty"},
        {false, {{0, 1}, {0, 2}, {0, 3}}, 1, {}, "UnionFindDecoder / FastUnionFindDecoder"},
        {true, {}, 0, {}, "n_rounds must be > 0"},
        {true, {}, 1, {}, "check_to_qubits must be non-empty"},
        {true, {{0, 1}}, 1, {0, 0}, "check_types length 2 must match check_to_qubits length 1"},
    };
    for (const auto& c : cases) {
        auto r = c.space_time ? build_streaming_space_time(c.checks, c.types, std::nullopt, c.h, Doubles{}, Doubles{})
                              : build_or_history(c.checks, std::nullopt, c.h);
        ASSERT_FALSE(r.ok()) << c.message;
        // Only a prefix of each error is compared, so the message may carry detail after it.
        EXPECT_EQ(r.error().substr(0, c.message.size()), c.message);
    }
    auto ok = legacy(3);
    EXPECT_FALSE(ok.is_space_time());
    EXPECT_EQ(ok.n_checks, 5u);
    EXPECT_EQ(ok.n_qubits, 6u);
    EXPECT_EQ(ok.history.words_per_row(), 1u);
    EXPECT_TRUE(space_time(3).is_space_time());
}

// Legacy updates against the OR of the last history_size rounds (bit 0 only).
TEST(StreamingLegacy, UpdateDecodesTheOrOfTheWindow) {
    std::mt19937 rng(4);
    for (uint64_t h : {1u, 2u, 4u}) {
        auto d = legacy(h);
        std::vector<Bytes> seen;
        for (int t = 0; t < 12; ++t) {
            Bytes round(5);
            // About one byte in seven is nonzero, with a value of 1, 2 or 3; the reference OR
            // below keeps only bit 0, so a byte of 2 counts as unset.
            for (auto& b : round) b = rng() % 7 == 0 ? static_cast<uint8_t>(1 + rng() % 3) : 0;
            seen.push_back(round);
            const Bytes got = streaming_update(d, round);
            Bytes orr(5, 0);
            // The window starts h rounds back, or at round 0 while fewer than h rounds have been
            // seen.
            for (size_t i = seen.size() > h ? seen.size() - h : 0; i < seen.size(); ++i)
                for (size_t j = 0; j < 5; ++j) orr[j] |= seen[i][j] & 1;
            ASSERT_EQ(got, uf_decode(d.history.uf, orr));
            ASSERT_EQ(d.history.filled(), std::min<uint64_t>(seen.size(), h));
            // The next write slot is the count modulo h: with h 4, after 6 rounds it is 2.
            ASSERT_EQ(d.history.write_position(), seen.size() % h);
        }
        // detector_history: the stored rounds, oldest first, differenced.
        std::vector<Bytes> last(seen.end() - h, seen.end());
        EXPECT_EQ(streaming_detector_history(d), compute_detector_differences(last));
        // A wrong length stores nothing and decodes nothing.
        EXPECT_EQ(streaming_update(d, Bytes(4, 1)), Bytes(6, 0));
        EXPECT_EQ(d.history.filled(), h);
    }
}

TEST(StreamingLegacy, ByteTwoCountsAsZero) {
    auto d = legacy(3);
    // A byte of 2 leaves the packed bit clear, so the decode equals that of an all-zero syndrome
    // and the stored row unpacks to zeros.
    EXPECT_EQ(streaming_update(d, Bytes{2, 0, 0, 0, 2}), uf_decode(d.history.uf, Bytes(5, 0)));
    EXPECT_EQ(streaming_detector_history(d), (std::vector<Bytes>{Bytes(5, 0)}));
}

TEST(Streaming, DecodeRoundsEqualsLastUpdateAfterFlush) {
    std::mt19937 rng(8);
    for (bool st : {false, true}) {
        for (uint64_t h : {1u, 3u, 5u}) {
            // Counts 0 and 9 cover an empty replay and more rows than any h, where only the last h
            // rows are kept.
            for (uint64_t n_rows : {0u, 1u, 2u, 3u, 5u, 9u}) {
                auto a = st ? space_time(h) : legacy(h);
                auto b = st ? space_time(h) : legacy(h);
                // Leftover history must not leak into either result.
                (void)streaming_update(a, Bytes{1, 1, 0, 0, 1});
                (void)streaming_update(b, Bytes{0, 1, 1, 0, 1});
                Bytes rows(n_rows * 5);
                for (auto& x : rows) x = rng() % 5 == 0;
                streaming_flush(a);
                // The expected result for zero rows: an all-zero correction in space-time mode,
                // and the union-find decode of an all-zero syndrome in legacy mode.
                Bytes last = st ? Bytes(6, 0) : uf_decode(a.history.uf, Bytes(5, 0));
                for (uint64_t r = 0; r < n_rows; ++r) last = streaming_update(a, {rows.data() + r * 5, 5});
                EXPECT_EQ(streaming_decode_rounds(b, rows.data(), n_rows), last) << st << " " << h << " " << n_rows;
                // Equal detector histories and equal next updates show that the window left behind
                // matches, not only the returned correction.
                EXPECT_EQ(streaming_detector_history(b), streaming_detector_history(a));
                // Both go on identically.
                EXPECT_EQ(streaming_update(a, Bytes{1, 0, 0, 1, 0}), streaming_update(b, Bytes{1, 0, 0, 1, 0}));
            }
        }
    }
}

TEST(StreamingSpaceTime, EqualsTheSpaceTimeDecoder) {
    std::mt19937 rng(12);
    auto d = space_time(3);
    // These are the types the space_time helper derives for five checks, with the same
    // probabilities and a window of 3.
    Bytes types{0, 0, 1, 0, 0};
    auto ref = build_space_time_decoder(kRep, types, std::nullopt, 3, Doubles(6, 0.05), Doubles(5, 0.02));
    ASSERT_TRUE(ref.ok());
    for (int t = 0; t < 10; ++t) {
        Bytes round(5);
        for (auto& b : round) b = rng() % 4 == 0;
        ASSERT_TRUE(space_time_push_round(*ref, round).ok());
        EXPECT_EQ(streaming_update(d, round), space_time_decode(*ref));
        // Equal fallback counts after each round show that both decoders took the same path.
        EXPECT_EQ(d.space_time->fallback_count.load(), ref->fallback_count.load());
    }
    EXPECT_TRUE(streaming_detector_history(d).empty());
    // An explicit syndrome is decoded by union-find and leaves the window alone.
    EXPECT_EQ(streaming_decode_syndrome(d, Bytes{1, 0, 0, 0, 0}), uf_decode(d.history.uf, Bytes{1, 0, 0, 0, 0}));
    // Ten rounds into a window of 3 leave 3 buffered, and the union-find decode above did not
    // change that.
    EXPECT_EQ(d.space_time->n_rounds_buffered(), 3u);
    const uint64_t fallbacks = d.space_time->fallback_count.load();
    streaming_flush(d);
    EXPECT_EQ(d.space_time->n_rounds_buffered(), 0u);
    // Flushing empties the window but keeps the fallback counter.
    EXPECT_EQ(d.space_time->fallback_count.load(), fallbacks);
}

}  // namespace
}  // namespace velmor
