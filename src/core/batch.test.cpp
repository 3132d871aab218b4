/*
 * Checks that every batch driver reproduces a per-shot uf_decode loop. It covers three graphs,
 * shot counts on both sides of the 32-shot threshold, padded strides and pool sizes of 1, 2 and 8
 * threads. Further tests cover the layout messages, refusals that leave buffers untouched, the
 * fast task minimum, cycling of pooled records, and the Decoder record's zero-on-mismatch
 * behaviour.
 */
#include "core/batch.h"

#include <random>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "core/test_codes.h"

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;

struct Fixture {
    const char* name;
    DecodingGraph graph;
};

// The fixtures are plain planar, planar with random weights from a fixed seed, and a hyperedge
// graph whose verify_checks makes decode_into_verified run its check-and-repair path.
std::vector<Fixture> fixtures() {
    std::mt19937_64 rng(17);
    std::vector<Fixture> f;
    f.push_back({"planar", new_uf_decoder(testing::planar_checks(5), std::nullopt).value()});
    auto weighted = new_uf_decoder(testing::planar_checks(4), std::nullopt);
    EXPECT_TRUE(set_graph_edge_weights(*weighted, testing::random_weights(rng, weighted->n_qubits)).ok());
    f.push_back({"weighted planar", std::move(*weighted)});
    auto hyper = new_fast_uf_decoder({{0, 1, 5}, {1, 2, 5}, {2, 3, 5}, {3, 4}, {4, 0}}, std::nullopt,
                                     HyperedgePolicy::BestEffortVerified);
    // Without verify_checks this fixture would not exercise the repair path.
    EXPECT_TRUE(hyper->verify_checks);
    f.push_back({"verified hyperedges", std::move(*hyper)});
    return f;
}

// Each check byte is 1 with probability 1/5. Padding bytes are random noise, so any driver that
// read padding would diverge from the reference.
Bytes random_rows(std::mt19937_64& rng, uint64_t shots, uint64_t width, uint64_t n_checks) {
    Bytes b(shots * width);
    for (uint64_t i = 0; i < shots; ++i)
        for (uint64_t j = 0; j < width; ++j)
            b[i * width + j] = j < n_checks ? (rng() % 5 == 0) : static_cast<uint8_t>(rng());  // padding: noise
    return b;
}

// This is the reference: one uf_decode per shot at the given stride, with the rows concatenated.
Bytes single_rows(const DecodingGraph& g, const Bytes& syndromes, uint64_t shots, uint64_t stride) {
    Bytes out;
    for (uint64_t i = 0; i < shots; ++i) {
        const Bytes x = uf_decode(g, std::span(syndromes).subspan(i * stride, g.n_checks));
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

TEST(BatchDrivers, AgreeWithSingleDecodesAtAnyThreadCount) {
    std::mt19937_64 rng(1);
    for (const auto& f : fixtures()) {
        const DecodingGraph& g = f.graph;
        // 0 tests empty input, 31 stays on the calling thread in batch_decode_into_rows, and 32
        // and 200 go to the pool.
        for (uint64_t shots : {0, 1, 31, 32, 200}) {
            const Bytes rows = random_rows(rng, shots, g.n_checks, g.n_checks);
            // This stride adds five padding bytes after each shot's checks.
            const uint64_t stride = g.n_checks + 5;
            const Bytes padded = random_rows(rng, shots, stride, g.n_checks);
            const Bytes want = single_rows(g, rows, shots, g.n_checks);
            const Bytes want_padded = single_rows(g, padded, shots, stride);
            for (size_t threads : {1, 2, 8}) {
                // The limit lasts for this loop iteration, so each driver runs under 1, 2 and 8
                // allowed threads.
                tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(shots) + " shots, " +
                             std::to_string(threads) + " threads");
                EXPECT_EQ(uf_batch_decode(g, rows, shots).value(), want);
                EXPECT_EQ(fast_batch_decode(g, rows, shots).value(), want);
                EXPECT_EQ(batch_decode_rows(g, rows, shots).value(), want);

                // The 0xAB fill shows that the output depends only on the decode and not on
                // earlier content.
                Bytes into(shots * g.n_qubits, 0xAB);  // earlier content must not matter
                ASSERT_TRUE(batch_decode_into_rows(g, rows, into, shots).ok());
                EXPECT_EQ(into, want);
                std::fill(into.begin(), into.end(), 0xAB);
                ASSERT_TRUE(uf_batch_decode_into(g, rows, shots, into).ok());
                EXPECT_EQ(into, want);
                std::fill(into.begin(), into.end(), 0xAB);
                ASSERT_TRUE(fast_batch_decode_into(g, rows, shots, into).ok());
                EXPECT_EQ(into, want);

                Bytes flat(shots * g.n_qubits, 0xCD);
                ASSERT_TRUE(check_strided_batch(g.n_checks, padded.size(), shots, stride).ok());
                ASSERT_TRUE(decode_strided_into(g, padded, stride, flat).ok());
                EXPECT_EQ(flat, want_padded);
                // With stride = n_checks, the strided driver must match the row-major result.
                ASSERT_TRUE(decode_strided_into(g, rows, g.n_checks, flat).ok());
                EXPECT_EQ(flat, want);
            }
            // The pool size is clamped to 1..64, so zero shots still get a usable record.
            ScratchPool pool = new_scratch_pool(std::min<uint64_t>(std::max<uint64_t>(shots, 1), 64));
            Bytes pooled(shots * g.n_qubits, 0x11);
            ASSERT_TRUE(decode_rows_pooled(g, rows, pooled, shots, pool).ok());
            EXPECT_EQ(pooled, want);
        }
    }
}

TEST(BatchDrivers, PoolRecordsAreReusedAcrossRows) {
    std::mt19937_64 rng(2);
    const DecodingGraph g = new_uf_decoder(testing::planar_checks(6), std::nullopt).value();
    // Decoding 65 rows wraps around the 64 records once.
    const uint64_t shots = 65;  // row 64 reuses row 0's record
    const Bytes rows = random_rows(rng, shots, g.n_checks, g.n_checks);
    ScratchPool pool = new_scratch_pool();
    ASSERT_EQ(pool.records.size(), 64u);
    Bytes out(shots * g.n_qubits);
    ASSERT_TRUE(decode_rows_pooled(g, rows, out, shots, pool).ok());
    EXPECT_EQ(out, single_rows(g, rows, shots, g.n_checks));
    // Asking for zero records yields one.
    EXPECT_EQ(new_scratch_pool(0).records.size(), 1u);
}

TEST(BatchDrivers, StridedLayoutChecks) {
    struct Case {
        uint64_t n_checks, len, shots, stride;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {4, 40, 5, 8, nullptr},
        {4, 20, 5, 4, nullptr},
        {4, 0, 0, 0, nullptr},
        {4, 0, 0, 9, nullptr},
        {4, 39, 5, 8, "Expected 40 bytes for 5 shots × stride 8, got 39"},
        {4, 15, 5, 3, "stride 3 must be at least n_checks 4"},
        {4, 0, 5, 0, "stride 0 must be at least n_checks 4"},
        {4, 0, uint64_t{1} << 63, 4,
         "Expected 36893488147419103232 bytes for 9223372036854775808 shots × stride 4, got 0"},
    };
    for (const auto& c : cases) {
        auto s = check_strided_batch(c.n_checks, c.len, c.shots, c.stride);
        if (c.error) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
        } else {
            EXPECT_TRUE(s.ok()) << s.error();
        }
    }
}

TEST(BatchDrivers, RefusalsWriteNothing) {
    // The graph has 2 checks and 3 qubits. `syndromes` holds 3 shots at stride 2, and `out` holds
    // 3 rows of 3.
    const DecodingGraph g = new_uf_decoder({{0, 1}, {1, 2}}, std::nullopt).value();
    const Bytes syndromes{1, 0, 0, 1, 1, 1};
    Bytes out(9, 0x77);
    const Bytes untouched = out;

    auto s = decode_strided_into(g, syndromes, 1, out);  // stride below n_checks
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "stride 1 must be at least n_checks 2");
    s = decode_strided_into(g, Bytes{}, 0, out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "stride 0 must be at least n_checks 2");
    // At stride 3 the last shot needs 2 x 3 + 2 = 8 bytes, but only 6 exist.
    s = decode_strided_into(g, syndromes, 3, out);  // third shot runs past the end
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(out, untouched);
    EXPECT_TRUE(decode_strided_into(g, Bytes{}, 0, std::span<uint8_t>()).ok());

    EXPECT_FALSE(uf_batch_decode(g, syndromes, 4).ok());
    // (2^63 - 1) x 2 overflows, so the fit check fails instead of wrapping.
    EXPECT_FALSE(fast_batch_decode(g, syndromes, uint64_t{1} << 63).ok());
    EXPECT_FALSE(batch_decode_into_rows(g, syndromes, std::span(out).first(8), 3).ok());
    // Eight bytes cannot be the exact 9-byte size these drivers require.
    EXPECT_FALSE(uf_batch_decode_into(g, syndromes, 3, std::span(out).first(8)).ok());
    EXPECT_FALSE(fast_batch_decode_into(g, syndromes, 4, out).ok());
    // The 9-byte buffer gives 3 rows starting at shot 2, so end shot 5 needs 10 bytes.
    s = decode_shot_chunk(g, syndromes, 2, out, 2);  // shots 2..4 of a 3-shot buffer
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "3 shots from shot 2 do not fit in the syndrome buffer of 6 bytes at stride 2");
    EXPECT_EQ(out, untouched);
    EXPECT_TRUE(uf_batch_decode(g, Bytes{}, 0).value().empty());
}

TEST(BatchDrivers, FastBatchTaskMinimum) {
    // 4 x 10 = 40 falls below the floor of 64, while 4 x 100 = 400 exceeds it.
    EXPECT_EQ(fast_batch_min_shots(1), 64u);
    EXPECT_EQ(fast_batch_min_shots(10), 64u);
    EXPECT_EQ(fast_batch_min_shots(100), 400u);
    EXPECT_EQ(fast_batch_min_shots(1000), 4000u);
    // 4 x (UINT64_MAX / 2) overflows, so the result saturates.
    EXPECT_EQ(fast_batch_min_shots(UINT64_MAX / 2), UINT64_MAX);
}

TEST(DecoderInterface, UnionFindRecord) {
    const FastUnionFindDecoder uf(
        new_fast_uf_decoder({{0, 1}, {1, 2}}, std::nullopt, HyperedgePolicy::Reject).value());
    const Decoder& d = uf;
    // Flipping qubit 1 fires both checks, and a one-byte syndrome gives three zeros.
    EXPECT_EQ(d.decode(Bytes{1, 1}), (Bytes{0, 1, 0}));
    EXPECT_EQ(d.decode(Bytes{1}), (Bytes{0, 0, 0}));
    Bytes out(3, 5);
    d.decode_into(Bytes{0, 1}, out);
    EXPECT_EQ(out, (Bytes{0, 0, 1}));
    Bytes wide(4, 5);
    // A 4-byte output for 3 qubits is rejected and zero-filled.
    d.decode_into(Bytes{0, 1}, wide);
    EXPECT_EQ(wide, (Bytes{0, 0, 0, 0}));
    // A three-byte syndrome mismatches the 2 checks, so `out` is zeroed.
    d.decode_into(Bytes{0, 1, 1}, out);
    EXPECT_EQ(out, (Bytes{0, 0, 0}));
}

}  // namespace
}  // namespace velmor
