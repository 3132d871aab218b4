#include "matching/sparse_blossom.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "common/largest_request.test.h"
#include "core/test_codes.h"

namespace velmor {
namespace {

using testing::exact_min_weight;
using testing::planar_code;
using testing::repetition_code;
using testing::ring_code;
using testing::syndrome_of;
using testing::TestCode;
using Outcome = SparseDecodeInfo::Outcome;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SparseBlossomDecoder build(CheckLists checks, std::optional<uint64_t> n_qubits = std::nullopt,
                           std::optional<std::vector<double>> weights = std::nullopt) {
    auto r = build_sparse_blossom_decoder(std::move(checks), n_qubits, std::move(weights));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return std::move(r).value();
}

SparseBlossomDecoder build_code(const TestCode& code, std::optional<std::vector<double>> weights = std::nullopt) {
    return build(code.checks, code.n_qubits, std::move(weights));
}

std::vector<uint8_t> decode(const SparseBlossomDecoder& d, const std::vector<uint8_t>& s,
                            SparseDecodeInfo* info = nullptr) {
    auto r = sparse_blossom_decode(d, s, info);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : std::vector<uint8_t>{};
}

std::vector<uint8_t> decode_with(const SparseBlossomDecoder& d, const std::vector<uint8_t>& s,
                                 const std::vector<std::pair<uint32_t, double>>& overrides,
                                 SparseDecodeInfo* info = nullptr) {
    std::vector<uint8_t> out(d.n_qubits, 0);
    auto st = sparse_blossom_decode_with_weights(d, s, overrides, out, info);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error());
    return out;
}

bool reproduces(const CheckLists& checks, const std::vector<uint8_t>& corr, const std::vector<uint8_t>& s) {
    return syndrome_of(checks, corr) == s;
}

std::pair<uint64_t, uint64_t> counts(const SparseBlossomDecoder& d) {
    return {d.decode_count->load(), d.fallback_count->load()};
}

std::vector<uint8_t> random_error(std::mt19937_64& rng, uint32_t n, double p) {
    std::bernoulli_distribution flip(p);
    std::vector<uint8_t> e(n);
    for (auto& b : e) b = flip(rng);
    return e;
}

// Graph-like code: every qubit in one or two distinct checks (or, with
// `closed`, a ring of checks plus chords, every qubit in exactly two).
TestCode random_graph_code(std::mt19937_64& rng, uint32_t n_checks, uint32_t extra, bool closed) {
    TestCode code;
    code.checks.resize(n_checks);
    uint32_t q = 0;
    if (closed)
        for (uint32_t c = 0; c < n_checks; ++c, ++q) {
            code.checks[c].push_back(q);
            code.checks[(c + 1) % n_checks].push_back(q);
        }
    for (uint32_t i = 0; i < extra; ++i, ++q) {
        uint32_t a = static_cast<uint32_t>(rng() % n_checks), b = static_cast<uint32_t>(rng() % n_checks);
        code.checks[a].push_back(q);
        if (b != a && (closed || rng() % 3 != 0)) code.checks[b].push_back(q);
        else if (closed) code.checks[(a + 1) % n_checks].push_back(q);
    }
    for (auto& c : code.checks)
        if (c.empty()) c.push_back(q++);  // a lone boundary qubit keeps every check non-empty
    code.n_qubits = q;
    return code;
}

// --- construction and the cost rule ----------------------------------------

using EdgeT = std::tuple<uint64_t, uint32_t, uint64_t, uint32_t>;  // neighbour, qubit, mask, cost
std::vector<std::vector<EdgeT>> entries(const SparseBlossomDecoder& d) {
    std::vector<std::vector<EdgeT>> out;
    for (const auto& list : d.adjacency) {
        out.emplace_back();
        for (const auto& e : list) out.back().emplace_back(e.neighbour, e.qubit, e.observables, e.cost);
    }
    return out;
}

TEST(SparseBlossom, Construction) {
    auto d = build({{0, 1}, {1, 2}});
    EXPECT_EQ(d.n_checks, 2u);
    EXPECT_EQ(d.n_qubits, 3u);
    EXPECT_EQ(d.weight_scale, 1000.0);
    EXPECT_EQ(counts(d), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_EQ(d.cost_weights, std::vector<double>(3, -1.0));
    EXPECT_EQ(d.fallback_decoder.n_qubits, 3u);

    // Qubit 1 in three checks gives 0-1, 0-2, 1-2; qubit 67 masks bit 3;
    // qubits 0 and 2 make boundary checks.
    auto h = build({{0, 1}, {1, 2, 67}, {67, 1}});
    using V = std::vector<EdgeT>;
    EXPECT_EQ(entries(h), (std::vector<V>{
                              V{{1, 1, 2, 1}, {2, 1, 2, 1}},
                              V{{0, 1, 2, 1}, {2, 1, 2, 1}, {2, 67, 8, 1}},
                              V{{0, 1, 2, 1}, {1, 1, 2, 1}, {1, 67, 8, 1}},
                          }));
    EXPECT_EQ(h.boundary_checks, (std::vector<uint8_t>{1, 1, 0}));
    EXPECT_EQ(h.n_qubits, 68u);
    EXPECT_EQ(h.edge_qubits, (std::vector<uint32_t>{1, 67}));

    // A check listing a qubit twice gets two self-edges and is no boundary check.
    auto twice = build({{5, 5}, {6}});
    EXPECT_EQ(entries(twice), (std::vector<std::vector<EdgeT>>{{{0, 5, 32, 1}, {0, 5, 32, 1}}, {}}));
    EXPECT_EQ(twice.boundary_checks, (std::vector<uint8_t>{0, 1}));

    // No index: one qubit.  A given count is kept even below the largest index.
    EXPECT_EQ(build({{}, {}}).n_qubits, 1u);
    EXPECT_EQ(build({{0, 7}, {7, 2}}, 2).n_qubits, 2u);
    // The graph follows the lists, not the largest index.
    auto far = build({{4294967294u, 0}, {4294967294u}}, 3);
    EXPECT_EQ(far.edge_qubits, std::vector<uint32_t>{4294967294u});
    EXPECT_EQ(decode(far, {1, 1}), (std::vector<uint8_t>{0, 0, 0}));

    auto none = build_sparse_blossom_decoder({}, std::nullopt, std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), kBlossomNoChecks);
}

// One large index (or n_qubits) implies per-qubit arrays larger than the
// machine: refused before any of them is requested.
TEST(SparseBlossom, SizesBeyondTheMachineAreRefusedBeforeAllocating) {
    const std::pair<CheckLists, std::optional<uint64_t>> cases[] = {
        {{{0, 4294967294u}}, std::nullopt},  // about 170 GB with the embedded blossom decoder
        {{{0, 1}}, uint64_t{1} << 40},
    };
    for (const auto& [checks, n] : cases) {
        if (n.value_or(4294967295u) * 40 <= testing::physical_memory_bytes()) continue;
        SCOPED_TRACE(n.value_or(0));
        testing::expect_refused_before_allocating([&] { (void)build_sparse_blossom_decoder(checks, n, std::nullopt); });
    }
}

TEST(SparseBlossom, CostRule) {
    // (value, scale, cost): raw per-qubit values as decode_with_weights takes them.
    const std::vector<std::tuple<double, double, uint32_t>> table = {
        {-1.0, 1000, 1},   {-3.0, 1000, 1},   {kNaN, 1000, 1},     {0.0, 1000, 100000}, {-0.0, 1000, 100000},
        {2.0, 1000, 500},  {2.0, 2000, 1000}, {kInf, 1000, 1},     {3000.0, 1000, 1},   {999.0, 1000, 1},
        {1e-9, 1000, 100000}, {0.01, 1000, 100000}, {0.0099, 1000, 100000}, {4.9e-324, 1000, 100000},
        {1000.0 / 15.0, 1000, 14},  // the cost rule inverts twice: 15 costs 14
        {1000.0 / 250.0, 1000, 250},
    };
    for (auto [w, scale, cost] : table) EXPECT_EQ(sparse_weight_cost(w, scale), cost) << w << " " << scale;

    // Construction weights w become 1000 / w, so the cost is w itself up to
    // rounding and clamping; weights that are not finite and > 0 give none.
    const std::vector<double> weights = {0.5, 250, 15, 0, -3, kNaN, kInf, 8, 1e9, 4.9e-324};
    const std::vector<uint32_t> expected = {1, 250, 14, 1, 1, 1, 1, 8, 100000, 1};
    CheckLists checks;
    for (uint32_t q = 0; q < weights.size(); ++q) checks.push_back({q, q + 1});
    auto d = build(checks, std::nullopt, weights);
    for (uint32_t q = 0; q < weights.size(); ++q) {
        const auto& e = d.adjacency[q].back();
        ASSERT_EQ(e.qubit, q + 1 == weights.size() ? q : q + 1);
    }
    // Edge of qubit q joins checks q - 1 and q.
    for (uint32_t q = 1; q < weights.size(); ++q) {
        const auto& e = d.adjacency[q].front();
        ASSERT_EQ(e.qubit, q);
        EXPECT_EQ(sparse_edge_cost(d, e), expected[q]) << "qubit " << q;
    }
    EXPECT_EQ(d.cost_weights[1], 1000.0 / 250.0);
    EXPECT_EQ(d.cost_weights[3], -1.0);

    // The scale reprices every edge; invalid scales are ignored.
    for (double bad : {0.0, -5.0, kNaN, kInf}) {
        EXPECT_FALSE(sparse_blossom_set_weight_scale(d, bad));
        EXPECT_EQ(d.weight_scale, 1000.0);
    }
    EXPECT_TRUE(sparse_blossom_set_weight_scale(d, 2000));
    EXPECT_EQ(d.weight_scale, 2000.0);
    EXPECT_EQ(sparse_edge_cost(d, d.adjacency[1].front()), 500u);  // 250 at twice the scale
    EXPECT_EQ(sparse_edge_cost(d, d.adjacency[2].front()), 29u);   // 15 -> 2000 / 66.67 = 29.99
    EXPECT_EQ(sparse_edge_cost(d, d.adjacency[4].front()), 1u);    // no value
}

// --- decode ----------------------------------------------------------------

TEST(SparseBlossom, DecodeFixtures) {
    struct Case {
        const char* name;
        CheckLists checks;
        std::optional<std::vector<double>> weights;
        std::vector<uint8_t> syndrome;
        std::vector<uint8_t> correction;
        Outcome outcome;
    };
    const CheckLists rep4 = repetition_code(4).checks;  // [0,1] [1,2] [2,3]
    const CheckLists ring4 = ring_code(4).checks;       // [0,1] [1,2] [2,3] [3,0]
    const CheckLists ring6 = ring_code(6).checks;
    const std::vector<Case> cases = {
        {"all zero", rep4, std::nullopt, {0, 0, 0}, {0, 0, 0, 0}, Outcome::NoDefects},
        {"byte 2 is no defect", rep4, std::nullopt, {2, 0, 0}, {0, 0, 0, 0}, Outcome::NoDefects},
        {"one qubit between two inner checks", ring4, std::nullopt, {1, 1, 0, 0}, {0, 1, 0, 0}, Outcome::Matched},
        {"two inner repetition checks", repetition_code(5).checks, std::nullopt, {0, 1, 1, 0}, {0, 0, 1, 0, 0},
         Outcome::Matched},
        // Pairing the two defects ties with pairing one of them to the
        // boundary, which flips nothing: the blossom decoder answers.
        {"a boundary pair that ties", rep4, std::nullopt, {0, 1, 1}, {0, 0, 1, 0}, Outcome::Unverified},
        // Two shortest paths: the heap takes the larger check first, so the path runs over check 3.
        {"tie broken towards the larger check", ring4, std::nullopt, {1, 0, 1, 0}, {1, 0, 0, 1}, Outcome::Matched},
        {"weights steer round the ring", ring6, std::vector<double>{1, 10, 10, 1, 1, 1}, {1, 0, 1, 0, 0, 0},
         {1, 0, 0, 1, 1, 1}, Outcome::Matched},
        {"four defects pair up", ring6, std::nullopt, {1, 1, 0, 1, 1, 0}, {0, 1, 0, 0, 1, 0}, Outcome::Matched},
    };
    for (const auto& c : cases) {
        auto d = build(c.checks, std::nullopt, c.weights);
        SparseDecodeInfo info;
        EXPECT_EQ(decode(d, c.syndrome, &info), c.correction) << c.name;
        EXPECT_EQ(info.outcome, c.outcome) << c.name;
        EXPECT_EQ(counts(d), std::make_pair(uint64_t{1}, uint64_t{info.fell_back()})) << c.name;
    }
}

TEST(SparseBlossom, FallbackCases) {
    // One defect, on a boundary check or not: the blossom decoder answers.
    for (auto checks : {repetition_code(5).checks, ring_code(5).checks}) {
        auto d = build(checks);
        for (size_t c = 0; c < checks.size(); ++c) {
            std::vector<uint8_t> s(checks.size(), 0);
            s[c] = 1;
            SparseDecodeInfo info;
            auto corr = decode(d, s, &info);
            EXPECT_TRUE(info.fell_back());
            EXPECT_EQ(corr, d.fallback_decoder.decode(s));
        }
        EXPECT_EQ(counts(d), std::make_pair(uint64_t{checks.size()}, uint64_t{checks.size()}));
    }
    // A lone defect with no partner and no boundary has no candidate at all.
    auto lone = build({{0, 1}, {1, 2}, {5}});
    SparseDecodeInfo info;
    decode(lone, {0, 0, 1}, &info);
    EXPECT_EQ(info.outcome, Outcome::Unverified);  // boundary candidate, flips nothing
    auto isolated = build({{0, 1}, {0, 1}, {2, 3}, {2, 3}});
    decode(isolated, {1, 0, 1, 0}, &info);
    EXPECT_EQ(info.outcome, Outcome::NoCandidates);

    // Every odd syndrome of a code whose qubits lie in at most two checks.
    auto rep = build_code(repetition_code(7));
    for (uint32_t bits = 0; bits < 64; ++bits) {
        std::vector<uint8_t> s;
        for (int c = 0; c < 6; ++c) s.push_back(bits >> c & 1);
        if (__builtin_popcount(bits) % 2 == 0) continue;
        auto corr = decode(rep, s, &info);
        EXPECT_TRUE(info.fell_back()) << bits;
        EXPECT_TRUE(reproduces(repetition_code(7).checks, corr, s)) << bits;
    }
    // A byte 2 next to a real defect fails verification.
    auto d = build_code(repetition_code(4));
    auto corr = decode(d, {2, 1, 1}, &info);
    EXPECT_TRUE(info.fell_back());
    EXPECT_EQ(corr, d.fallback_decoder.decode(std::vector<uint8_t>{2, 1, 1}));

    // Qubits at or beyond n_qubits still carry paths but are never flipped.
    auto short_q = build(ring_code(4).checks, 2);
    corr = decode(short_q, {0, 1, 1, 0}, &info);  // the pair's path is qubit 2
    EXPECT_EQ(corr.size(), 2u);
    EXPECT_TRUE(info.fell_back());
    corr = decode(short_q, {1, 1, 0, 0}, &info);  // qubit 1 is below n_qubits
    EXPECT_EQ(corr, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(info.outcome, Outcome::Matched);
}

// Shots that can only end in the fallback go there at once on graphs whose
// qubits lie in at most two checks: the same corrections, outcomes and
// counters as the full decode (the record with the rule switched off), for
// odd defect counts, bytes 2, isolated parts and per-call weights alike.
TEST(SparseBlossom, EarlyFallbackChangesNothing) {
    std::mt19937_64 rng(31);
    struct Case {
        const char* name;
        CheckLists checks;
        bool rule;
    };
    CheckLists parts = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 4}, {7}, {8, 9}, {9, 10}};
    CheckLists pairs;  // random pairs, some boundary qubits, one qubit named twice by one check
    for (uint32_t q = 0; q < 60; ++q) {
        uint32_t a = q % 25, b = static_cast<uint32_t>(rng() % 25);
        if (pairs.size() < 25) pairs.resize(25);
        pairs[a].push_back(q);
        if (b != a && q % 6 != 0) pairs[b].push_back(q);
    }
    pairs[3].push_back(61);
    pairs[3].push_back(61);
    CheckLists triple = pairs;
    triple[7].push_back(1);  // qubit 1 now in three checks or more: no early path
    triple[8].push_back(1);
    const std::vector<Case> cases = {
        {"closed parts and an isolated check", parts, true},
        {"random pairs", pairs, true},
        {"a qubit in three checks", triple, false},
        {"planar", planar_code(5).checks, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fast = build(c.checks);
        ASSERT_EQ(fast.parity_even, c.rule);
        auto full = fast;
        full.parity_even = false;
        full.decode_count = std::make_shared<std::atomic<uint64_t>>(0);
        full.fallback_count = std::make_shared<std::atomic<uint64_t>>(0);
        const size_t m = c.checks.size();
        for (int rep = 0; rep < 200; ++rep) {
            std::vector<uint8_t> s(m, 0);
            const size_t defects = 1 + rng() % std::min<size_t>(m, 7);
            for (size_t i = 0; i < defects; ++i) s[rng() % m] = 1;
            if (rep % 5 == 0) s[rng() % m] = 2;
            SparseDecodeInfo a, b;
            if (rep % 3 == 0) {
                std::vector<std::pair<uint32_t, double>> w = {{static_cast<uint32_t>(rng() % 40), 0.5},
                                                              {static_cast<uint32_t>(rng() % 40), 3.0}};
                std::vector<uint8_t> out_a(fast.n_qubits), out_b(full.n_qubits);
                ASSERT_TRUE(sparse_blossom_decode_with_weights(fast, s, w, out_a, &a).ok());
                ASSERT_TRUE(sparse_blossom_decode_with_weights(full, s, w, out_b, &b).ok());
                EXPECT_EQ(out_a, out_b) << rep;
            } else {
                EXPECT_EQ(decode(fast, s, &a), decode(full, s, &b)) << rep;
            }
            EXPECT_EQ(a.outcome, b.outcome) << rep;
            EXPECT_EQ(a.n_defects, b.n_defects) << rep;
        }
        EXPECT_EQ(counts(fast), counts(full));
        EXPECT_GT(counts(fast).second, 0u);
    }
}

// Searches kept between decodes (whole, cut short by a small budget, or
// filled by racing threads) decode exactly as live ones, and a new weight
// scale replaces them.
TEST(SparseBlossom, KeptSearchesDecodeAsLiveOnes) {
    std::mt19937_64 rng(47);
    auto planar = planar_code(7);
    std::vector<std::pair<CheckLists, std::optional<std::vector<double>>>> cases;
    cases.emplace_back(planar.checks, std::nullopt);  // all costs 1: breadth-first candidates
    std::vector<double> tied(planar.n_qubits);
    for (auto& w : tied) w = static_cast<double>(1 + rng() % 3);
    cases.emplace_back(planar.checks, tied);
    CheckLists ring = ring_code(40).checks;
    ring.push_back({100, 101});  // a part of its own
    ring.push_back({101, 100});
    cases.emplace_back(ring, std::nullopt);
    for (const auto& [checks, weights] : cases) {
        auto cached = build(checks, std::nullopt, weights);
        ASSERT_NE(cached.search_cache, nullptr);
        auto live = cached;
        live.search_cache = nullptr;
        auto small = cached;
        small.search_cache = make_sparse_search_cache(small, 3 * small.n_checks * 12);
        const size_t m = checks.size();
        std::vector<std::vector<uint8_t>> shots;
        for (size_t defects : {1, 2, 13, 14, 30})
            for (int rep = 0; rep < 4; ++rep) {
                std::vector<uint8_t> s(m, 0);
                for (size_t i = 0; i < defects; ++i) s[rng() % m] = 1;
                shots.push_back(s);
            }
        auto racing = cached;
        racing.search_cache = make_sparse_search_cache(racing);
        std::vector<std::vector<std::vector<uint8_t>>> raced(4);
        {
            std::vector<std::thread> threads;
            for (auto& out : raced)
                threads.emplace_back([&] {
                    for (const auto& s : shots) out.push_back(decode(racing, s));
                });
            for (auto& t : threads) t.join();
        }
        for (size_t i = 0; i < shots.size(); ++i) {
            SparseDecodeInfo a, b, c;
            auto want = decode(live, shots[i], &b);
            EXPECT_EQ(decode(cached, shots[i], &a), want) << i;
            EXPECT_EQ(decode(small, shots[i], &c), want) << i;
            EXPECT_EQ(a.outcome, b.outcome);
            EXPECT_EQ(c.outcome, b.outcome);
            for (const auto& r : raced) EXPECT_EQ(r[i], want) << i;
        }
        EXPECT_GT(sparse_search_cache_bytes(cached), 0u);
        EXPECT_LE(sparse_search_cache_bytes(small), 3 * small.n_checks * 12);
        const auto* old = cached.search_cache.get();
        ASSERT_TRUE(sparse_blossom_set_weight_scale(cached, 250.0));
        EXPECT_NE(cached.search_cache.get(), old);
        ASSERT_TRUE(sparse_blossom_set_weight_scale(live, 250.0));
        live.search_cache = nullptr;
        for (const auto& s : shots) EXPECT_EQ(decode(cached, s), decode(live, s));
    }
}

TEST(SparseBlossom, LengthPreconditionAndInterface) {
    auto d = build_code(repetition_code(5));
    auto r = sparse_blossom_decode(d, std::vector<uint8_t>{0, 1});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "assertion `left == right` failed\n  left: 2\n right: 4");
    std::vector<uint8_t> out(5, 7);
    auto st = sparse_blossom_decode_with_weights(d, std::vector<uint8_t>{0, 1, 0}, {}, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), sparse_length_failure(3, 4));
    EXPECT_EQ(out, std::vector<uint8_t>(5, 7));
    EXPECT_EQ(counts(d), std::make_pair(uint64_t{0}, uint64_t{0}));

    const Decoder& iface = d;
    EXPECT_THROW(iface.decode(std::vector<uint8_t>{1}), std::length_error);
    const std::vector<uint8_t> s = {0, 1, 1, 0};
    EXPECT_EQ(iface.decode(s), (std::vector<uint8_t>{0, 0, 1, 0, 0}));
    std::vector<uint8_t> longer(7, 9);
    iface.decode_into(s, longer);
    EXPECT_EQ(longer, (std::vector<uint8_t>{0, 0, 1, 0, 0, 9, 9}));
    std::vector<uint8_t> shorter(3, 9);
    iface.decode_into(s, shorter);
    EXPECT_EQ(shorter, (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_EQ(counts(d), std::make_pair(uint64_t{3}, uint64_t{0}));
}

TEST(SparseBlossom, CopiesShareCounters) {
    auto d = build_code(repetition_code(4));
    SparseBlossomDecoder copy = d;
    decode(copy, {1, 0, 0});
    decode(d, {0, 0, 0});
    EXPECT_EQ(counts(d), std::make_pair(uint64_t{2}, uint64_t{1}));
    EXPECT_EQ(counts(copy), counts(d));
}

// --- per-call weights --------------------------------------------------------

TEST(SparseBlossom, PerCallWeightsApplyToOneDecodeOnly) {
    // Construction weights make the long way round cheaper (cost 4 against 20).
    auto d = build(ring_code(6).checks, std::nullopt, std::vector<double>{1, 10, 10, 1, 1, 1});
    const std::vector<uint8_t> s = {1, 0, 1, 0, 0, 0};
    const std::vector<uint8_t> short_way = {0, 1, 1, 0, 0, 0}, long_way = {1, 0, 0, 1, 1, 1};
    const auto costs_before = d.edge_costs;
    const auto weights_before = d.cost_weights;
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, double>> overrides;
        std::vector<uint8_t> correction;
    };
    const std::vector<Case> cases = {
        // The construction values are not in force: every other edge costs 1.
        {"no overrides", {}, short_way},
        {"one expensive qubit on the long way", {{3, 10.0}}, short_way},                  // 100 + 3 > 2
        {"expensive short way", {{1, 1.0}, {2, 1.0}}, long_way},                          // 2000 > 4
        {"a later pair replaces an earlier one", {{1, 1.0}, {1, 1000.0}, {2, 1000.0}}, short_way},
        {"zero costs the most", {{1, 0.0}}, long_way},                                    // 100001 > 4
        {"negative and NaN cost 1", {{1, -1.0}, {2, kNaN}}, short_way},
        {"qubits no edge carries change nothing", {{4294967295u, 0.0}, {77, 0.0}}, short_way},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_with(d, s, c.overrides), c.correction) << c.name;
        // The construction weights steer the next plain decode again.
        EXPECT_EQ(decode(d, s), long_way) << c.name;
    }
    // A failed call leaves nothing behind either.
    std::vector<uint8_t> out(6);
    EXPECT_FALSE(sparse_blossom_decode_with_weights(d, std::vector<uint8_t>{1}, {{{1, 0.0}}}, out).ok());
    EXPECT_EQ(decode(d, s), long_way);
    EXPECT_EQ(d.edge_costs, costs_before);
    EXPECT_EQ(d.cost_weights, weights_before);  // and nothing grew
    EXPECT_EQ(counts(d), std::make_pair(uint64_t{2 * cases.size() + 1}, uint64_t{0}));

    // The output takes min(len, n_qubits) bytes, the rest untouched.
    std::vector<uint8_t> longer(8, 9);
    ASSERT_TRUE(sparse_blossom_decode_with_weights(d, s, {}, longer).ok());
    EXPECT_EQ(longer, (std::vector<uint8_t>{0, 1, 1, 0, 0, 0, 9, 9}));

    // Per-call values are priced at the record's scale: qubit 1 at 500 costs
    // 2 at scale 1000 (short way 3 < 4) and 4 at scale 2000 (short way 5 > 4).
    auto plain = build(ring_code(6).checks);
    EXPECT_EQ(decode_with(plain, s, {{1, 500.0}}), short_way);
    ASSERT_TRUE(sparse_blossom_set_weight_scale(plain, 2000.0));
    EXPECT_EQ(decode_with(plain, s, {{1, 500.0}}), long_way);
    EXPECT_EQ(decode(plain, s), short_way);
}

// --- properties --------------------------------------------------------------

TEST(SparseBlossom, ExactOnClosedGraphCodesAndReproducingEverywhere) {
    std::mt19937_64 rng(4242);
    // Weights whose double inversion is exact, so costs equal weights.
    const double exact_weights[] = {1, 2, 4, 5, 8};
    for (int trial = 0; trial < 150; ++trial) {
        auto code = random_graph_code(rng, 4 + trial % 9, trial % 7, true);
        std::vector<double> w(code.n_qubits);
        for (auto& x : w) x = trial % 3 == 0 ? 1.0 : exact_weights[rng() % 5];  // unit costs search breadth-first
        auto d = build_code(code, w);
        auto s = syndrome_of(code.checks, random_error(rng, code.n_qubits, 0.2));
        SparseDecodeInfo info;
        auto corr = decode(d, s, &info);
        ASSERT_TRUE(reproduces(code.checks, corr, s)) << trial;
        if (info.n_defects == 0) continue;
        // Even defects on a connected code without boundary: matched exactly.
        ASSERT_EQ(info.outcome, Outcome::Matched) << trial;
        ASSERT_EQ(testing::correction_weight(corr, w), exact_min_weight(code.checks, code.n_qubits, w, s)) << trial;
    }
    // Open codes (boundaries, hyperedge-free): every correction reproduces
    // its syndrome, directly or through the fallback.
    uint64_t fallbacks = 0, decodes = 0;
    for (int trial = 0; trial < 300; ++trial) {
        TestCode code = trial % 3 == 0   ? repetition_code(3 + trial % 9)
                        : trial % 3 == 1 ? planar_code(3 + trial % 4)
                                         : random_graph_code(rng, 3 + trial % 10, 4 + trial % 12, false);
        auto d = build_code(code);
        auto s = syndrome_of(code.checks, random_error(rng, code.n_qubits, 0.1));
        auto corr = decode(d, s);
        ASSERT_TRUE(reproduces(code.checks, corr, s)) << trial;
        fallbacks += d.fallback_count->load();
        decodes += d.decode_count->load();
    }
    EXPECT_EQ(decodes, 300u);
    EXPECT_GT(fallbacks, 0u);
}

TEST(SparseBlossom, BatchEqualsSingleOnOneAndEightThreads) {
    auto code = planar_code(9);
    std::mt19937_64 rng(9);
    const size_t shots = 40;
    std::vector<uint8_t> flat;
    for (size_t r = 0; r < shots; ++r) {
        auto s = syndrome_of(code.checks, random_error(rng, code.n_qubits, r % 5 == 0 ? 0.15 : 0.03));
        flat.insert(flat.end(), s.begin(), s.end());
    }
    auto d = build_code(code);
    std::vector<uint8_t> single;
    for (size_t r = 0; r < shots; ++r) {
        auto row = d.decode(std::span<const uint8_t>(flat).subspan(r * d.n_checks, d.n_checks));
        single.insert(single.end(), row.begin(), row.end());
    }
    auto [decodes, fallbacks] = counts(d);
    ASSERT_EQ(decodes, shots);
    for (size_t threads : {1, 8}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        auto batch = sparse_blossom_batch_decode(d, flat, shots);
        ASSERT_TRUE(batch.ok());
        EXPECT_EQ(batch.value(), single) << threads;
    }
    // Every shot counts, and the fallbacks repeat shot for shot.
    EXPECT_EQ(counts(d), std::make_pair(3 * decodes, 3 * fallbacks));
    // Several threads on one record at once.
    std::vector<std::thread> ts;
    std::vector<std::vector<uint8_t>> got(4);
    for (int t = 0; t < 4; ++t) ts.emplace_back([&, t] { got[t] = sparse_blossom_batch_decode(d, flat, shots).value(); });
    for (auto& t : ts) t.join();
    for (auto& g : got) EXPECT_EQ(g, single);
    EXPECT_EQ(counts(d).first, 7 * decodes);
}

TEST(SparseBlossom, BatchPreconditions) {
    auto d = build_code(repetition_code(4));
    auto empty = sparse_blossom_batch_decode(d, {}, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
    auto short_input = sparse_blossom_batch_decode(d, std::vector<uint8_t>(5, 0), 2);
    ASSERT_FALSE(short_input.ok());
    EXPECT_EQ(short_input.error(), "range end index 6 out of range for slice of length 5");
    auto huge = sparse_blossom_batch_decode(d, std::vector<uint8_t>(5, 0), uint64_t{1} << 63);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "range end index (overflow) out of range for slice of length 5");
    auto no_qubits = build({{0, 1}}, 0);
    for (uint64_t shots : {0, 2}) {
        auto r = sparse_blossom_batch_decode(no_qubits, std::vector<uint8_t>{1, 0}, shots);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "chunk size must be non-zero");
    }
    EXPECT_EQ(counts(d), std::make_pair(uint64_t{0}, uint64_t{0}));
}

}  // namespace
}  // namespace velmor
