#include "matching/blossom.h"

#include <dirent.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <limits>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "common/checked.h"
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

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Outcome = BlossomDecodeInfo::Outcome;

// Sets (or unsets, for nullptr) one variable for the scope.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class Blossom : public ::testing::Test {
protected:
    EnvGuard k_{kEnvKMult, nullptr}, par_{kEnvIntraPar, nullptr}, threads_{kEnvIntraThreads, nullptr};
};

BlossomDecoder build(CheckLists checks, std::optional<uint64_t> n_qubits = std::nullopt,
                     std::optional<std::vector<double>> weights = std::nullopt) {
    auto r = build_blossom_decoder(std::move(checks), n_qubits, std::move(weights));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return std::move(r).value();
}

BlossomDecoder build_code(const TestCode& code, std::optional<std::vector<double>> weights = std::nullopt) {
    return build(code.checks, code.n_qubits, std::move(weights));
}

using EdgeT = std::tuple<uint64_t, double, uint32_t>;
std::vector<std::vector<EdgeT>> entries(const BlossomGraph& g) {
    std::vector<std::vector<EdgeT>> out;
    for (const auto& list : g.adjacency) {
        out.emplace_back();
        for (const auto& e : list) out.back().emplace_back(e.neighbour, e.weight, e.qubit);
    }
    return out;
}

std::vector<uint8_t> random_error(std::mt19937_64& rng, uint32_t n, double p) {
    std::bernoulli_distribution flip(p);
    std::vector<uint8_t> e(n);
    for (auto& b : e) b = flip(rng);
    return e;
}

std::vector<double> random_weights(std::mt19937_64& rng, uint32_t n) {
    std::uniform_real_distribution<double> w(0.1, 5.0);
    std::vector<double> out(n);
    for (auto& x : out) x = w(rng);
    return out;
}

bool reproduces(const CheckLists& checks, const std::vector<uint8_t>& c, const std::vector<uint8_t>& s) {
    return syndrome_of(checks, c) == s;
}

// --- construction --------------------------------------------------------

TEST_F(Blossom, WorkedConstruction) {
    auto d = build({{0, 1}, {1, 2}});
    EXPECT_EQ(d.n_qubits, 3u);
    EXPECT_EQ(d.n_checks, 2u);
    EXPECT_EQ(d.edges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
    EXPECT_EQ(d.edge_weights, (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_EQ(d.graph.boundary_qubits, (std::vector<std::vector<uint32_t>>{{0}, {2}}));
    EXPECT_EQ(entries(d.graph), (std::vector<std::vector<EdgeT>>{
                                    {{1, 1.0, 1}, {2, 1.0, 0}}, {{0, 1.0, 1}, {2, 1.0, 2}}, {{0, 1.0, 0}, {1, 1.0, 2}}}));
    EXPECT_TRUE(d.has_boundary);
    EXPECT_TRUE(d.graph.has_boundary);
    EXPECT_TRUE(d.graph.uniform_weights);
    EXPECT_TRUE(d.decoding_graph.has_value());
    EXPECT_EQ(d.k_base, 12u);
    EXPECT_EQ(d.k_mult, 2.0);
    EXPECT_FALSE(d.intra_par);
    EXPECT_EQ(d.intra_pool, nullptr);
}

TEST_F(Blossom, ConstructionEdgeCases) {
    // A qubit in three checks: three pairs, no union-find graph.
    auto tri = build({{0, 1}, {0, 2}, {0, 3}});
    EXPECT_EQ(tri.edges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 2}, {1, 2}}));
    EXPECT_FALSE(tri.decoding_graph.has_value());

    // Equal boundary weights: the first qubit wins.
    auto first = build({{3, 5}}, std::nullopt, std::vector<double>(6, 2.0));
    EXPECT_EQ(entries(first.graph)[0], (std::vector<EdgeT>{{1, 2.0, 3}}));

    // +inf boundary weights: no boundary edge anywhere.
    auto none = build({{0, 1}}, std::nullopt, std::vector<double>{kInf, kInf});
    EXPECT_TRUE(none.graph.adjacency[0].empty());
    EXPECT_TRUE(none.graph.adjacency[1].empty());
    EXPECT_FALSE(none.has_boundary);

    // An index beyond the given n_qubits is left out.
    auto cut = build({{0, 1}, {1, 5}}, 2);
    EXPECT_EQ(cut.n_qubits, 2u);
    EXPECT_EQ(cut.graph.boundary_qubits, (std::vector<std::vector<uint32_t>>{{0}, {}}));
    EXPECT_EQ(cut.edges, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
    EXPECT_FALSE(cut.decoding_graph.has_value());

    // Short weights are padded, long ones kept whole.
    EXPECT_EQ(build({{0, 1}, {1, 2}}, std::nullopt, std::vector<double>{3.0}).edge_weights,
              (std::vector<double>{3.0, 1.0, 1.0}));
    EXPECT_EQ(build({{0, 1}, {1, 2}}, std::nullopt, std::vector<double>{1, 1, 1, 7, 8}).edge_weights.size(), 5u);

    // The largest index 2^32 - 1 wraps the qubit count to 0; no index at all gives 1.
    EXPECT_EQ(build({{4294967295u}}).n_qubits, 0u);
    EXPECT_EQ(build({{}}).n_qubits, 1u);

    // Non-uniform weights are detected over the qubits that occur.
    EXPECT_FALSE(build({{0, 1}, {1, 2}}, std::nullopt, std::vector<double>{1.0, 1.0, 1.5}).graph.uniform_weights);
    EXPECT_TRUE(build({{0, 1}, {1, 2}}, std::nullopt, std::vector<double>{1.0, 1.0, 1.0, 9.0}).graph.uniform_weights);

    auto empty = build_blossom_decoder({}, std::nullopt, std::nullopt);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), kBlossomNoChecks);
}

// One large index (or n_qubits) implies per-qubit arrays larger than the
// machine: refused before any of them is requested.
TEST_F(Blossom, SizesBeyondTheMachineAreRefusedBeforeAllocating) {
    const std::pair<CheckLists, std::optional<uint64_t>> cases[] = {
        {{{0, 4294967294u}}, std::nullopt},  // about 137 GB of weights and lists
        {{{0, 1}}, uint64_t{1} << 40},
    };
    for (const auto& [checks, n] : cases) {
        if (n.value_or(4294967295u) * 32 <= testing::physical_memory_bytes()) continue;
        SCOPED_TRACE(n.value_or(0));
        testing::expect_refused_before_allocating([&] { (void)build_blossom_decoder(checks, n, std::nullopt); });
    }
}

TEST_F(Blossom, EnvironmentValues) {
    struct KCase {
        const char* text;
        double value;
    } k_cases[] = {{nullptr, 2.0}, {"0", 2.0},    {"-1", 2.0},        {"abc", 2.0},  {" 3", 2.0},  {"3 ", 2.0},
                   {"3", 3.0},     {"2.5", 2.5},  {".5", 0.5},        {"5.", 5.0},   {"+4", 4.0},  {"1e1", 10.0},
                   {"1E-1", 0.1},  {"1e", 2.0},   {"", 2.0},          {"0x10", 2.0}, {"nan", 2.0}, {"-inf", 2.0},
                   {"INF", kInf},  {"Infinity", kInf}, {"1e400", kInf}, {"1e-400", 2.0}};
    for (const auto& c : k_cases) EXPECT_EQ(parse_k_mult(c.text), c.value) << (c.text ? c.text : "(unset)");

    struct ParCase {
        const char* text;
        uint64_t n_checks;
        bool value;
    } par_cases[] = {{"true", 100, true}, {"true", 62, false}, {"0", 100, false}, {"1", 5, true},
                     {nullptr, 63, true}, {nullptr, 62, false}, {" 1", 5, false}};
    for (const auto& c : par_cases)
        EXPECT_EQ(parse_intra_par(c.text, c.n_checks), c.value) << (c.text ? c.text : "(unset)") << c.n_checks;

    struct ThreadsCase {
        const char* text;
        size_t value;
    } thread_cases[] = {{"+4", 4},      {"4", 4},       {"007", 7}, {"0", 0},  {"-4", 0},      {"4x", 0},
                        {"", 0},        {"+", 0},       {"-", 0},   {" 4", 0}, {"100000", 65535},
                        {"18446744073709551615", 65535}, {"18446744073709551616", 0}, {nullptr, 0}};
    for (const auto& c : thread_cases)
        EXPECT_EQ(parse_intra_threads(c.text), c.value) << (c.text ? c.text : "(unset)");
}

size_t threads_named(const std::string& os_name) {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        count += name == os_name;
    }
    closedir(dir);
    return count;
}

TEST_F(Blossom, SettingsFromTheEnvironmentAndSharedPool) {
    const size_t before = threads_named("velmor-blossom-");
    auto code = planar_code(9);
    std::mt19937_64 rng(4);
    std::vector<std::vector<uint8_t>> syndromes;
    for (int i = 0; i < 20; ++i) syndromes.push_back(syndrome_of(code.checks, random_error(rng, code.n_qubits, 0.08)));
    {
        EnvGuard k(kEnvKMult, "3"), par(kEnvIntraPar, "1"), threads(kEnvIntraThreads, "+4");
        auto d = build_code(code);
        EXPECT_EQ(d.k_mult, 3.0);
        EXPECT_TRUE(d.intra_par);
        ASSERT_NE(d.intra_pool, nullptr);
        EXPECT_EQ(d.intra_pool->worker_names(),
                  (std::vector<std::string>{"velmor-blossom-intra-0", "velmor-blossom-intra-1",
                                            "velmor-blossom-intra-2", "velmor-blossom-intra-3"}));
        // The OS name is cut at 15 bytes.
        EXPECT_EQ(threads_named("velmor-blossom-"), before + 4);
        {
            EnvGuard k2(kEnvKMult, nullptr);
            auto copy = clone_blossom_decoder(d);  // the environment is not read again
            EXPECT_EQ(copy.intra_pool, d.intra_pool);
            EXPECT_EQ(copy.k_mult, 3.0);
            for (const auto& s : syndromes) EXPECT_EQ(blossom_decode(copy, copy.graph, s), d.decode(s));
        }
        EnvGuard none(kEnvIntraThreads, "0");
        auto plain = build_code(code);
        EXPECT_EQ(plain.intra_pool, nullptr);
        for (const auto& s : syndromes) EXPECT_EQ(plain.decode(s), d.decode(s));
    }
    // The last record gone, the workers stop.
    EXPECT_EQ(threads_named("velmor-blossom-"), before);
}

// --- candidate search ----------------------------------------------------

struct Cand {
    uint64_t defect;
    double distance;
    std::vector<uint32_t> path;
    bool operator==(const Cand&) const = default;
};

std::vector<std::vector<Cand>> candidates(const BlossomDecoder& d, std::vector<uint64_t> defect_nodes, uint64_t k) {
    std::vector<std::vector<Cand>> out;
    for (const auto& list : blossom_collect_candidates(d, d.graph, defect_nodes, k)) {
        out.emplace_back();
        for (const auto& c : list) out.back().push_back(Cand{c.defect, c.distance, c.path});
    }
    return out;
}

TEST_F(Blossom, CandidateSearchExamples) {
    using Lists = std::vector<std::vector<Cand>>;
    // A line 0 - 1 - 2 - 3 without boundary.
    CheckLists line{{0}, {0, 1}, {1, 2}, {2}};
    EXPECT_EQ(candidates(build(line), {0, 3}, 1), (Lists{{{1, 3.0, {2, 1, 0}}}, {{0, 3.0, {0, 1, 2}}}}));
    // Uniform weights count edges, whatever the common weight.
    EXPECT_EQ(candidates(build(line, std::nullopt, std::vector<double>(3, 5.0)), {0, 3}, 1)[0][0].distance, 3.0);
    // The search passes through checks that are no defects.
    EXPECT_EQ(candidates(build({{0}, {0, 1}, {1}}), {0, 2}, 12), (Lists{{{1, 2.0, {1, 0}}}, {{0, 2.0, {0, 1}}}}));
    // Connected only through the boundary node: the path holds both boundary qubits.
    EXPECT_EQ(candidates(build({{0}, {1}}), {0, 1}, 1), (Lists{{{1, 2.0, {1, 0}}}, {{0, 2.0, {0, 1}}}}));
    // Unreachable partners: empty lists.
    EXPECT_EQ(candidates(build({{0}, {0}, {1}, {1}}), {0, 2}, 3), (Lists{{}, {}}));
    // Weighted: the detour through the boundary (1 + 1 + 1) beats the direct qubit (5).
    auto weighted = build({{0, 1}, {1, 2}, {2, 3}}, std::nullopt, std::vector<double>{1, 5, 1, 1});
    EXPECT_EQ(candidates(weighted, {0, 1}, 1)[0], (std::vector<Cand>{{1, 3.0, {2, 3, 0}}}));
    auto bs = blossom_boundary_search(weighted.graph);
    EXPECT_EQ(bs.distance, (std::vector<double>{1.0, 2.0, 1.0, 0.0}));
    EXPECT_EQ(bs.pred_qubit, (std::vector<int32_t>{0, 2, 3, -1}));
}

TEST_F(Blossom, ParallelAndSequentialSearchesAgree) {
    auto code = planar_code(13);
    std::mt19937_64 rng(8);
    auto weights = random_weights(rng, code.n_qubits);
    for (bool uniform : {true, false}) {
        std::optional<std::vector<double>> w;
        if (!uniform) w = weights;
        EnvGuard off(kEnvIntraPar, "0");
        auto seq = build_code(code, w);
        EnvGuard par(kEnvIntraPar, "1");
        auto tbb_par = build_code(code, w);
        EnvGuard threads(kEnvIntraThreads, "3");
        auto pool_par = build_code(code, w);
        ASSERT_FALSE(seq.intra_par);
        ASSERT_TRUE(tbb_par.intra_par);
        ASSERT_NE(pool_par.intra_pool, nullptr);
        for (int rep = 0; rep < 10; ++rep) {
            std::vector<uint64_t> defects;
            for (uint64_t c = 0; c < seq.n_checks; ++c)
                if (rng() % 6 == 0) defects.push_back(c);
            auto a = candidates(seq, defects, 12);
            EXPECT_EQ(candidates(tbb_par, defects, 12), a);
            EXPECT_EQ(candidates(pool_par, defects, 12), a);
        }
    }
}

// --- decode --------------------------------------------------------------

TEST_F(Blossom, IntegerWeights) {
    struct Case {
        double d;
        int64_t w;
    } cases[] = {{1.0, 65536},     {2.5 / 65536, 3},      {-2.5 / 65536, -3}, {0.5 / 65536, 1},
                 {0.49 / 65536, 0}, {kNaN, 0},            {1e300, INT64_MAX}, {-1e300, INT64_MIN},
                 {kInf, INT64_MAX}};
    for (const auto& c : cases) EXPECT_EQ(blossom_integer_weight(c.d), c.w) << c.d;
}

// The weight is the library's rounding (halves away from zero) saturated to
// 64 bits, on every family of distances where a rounding shortcut could slip:
// halves and their neighbours, both signs and zeros, around 2^52 (where the
// step between doubles reaches 1), 2^63 and the infinities.
TEST_F(Blossom, IntegerWeightsEqualTheLibraryRounding) {
    auto library = [](double d) { return saturate_to_i64(std::round(d * 65536.0)); };
    std::vector<double> scaled = {0.0, -0.0, 0.5, -0.5, 1.5, -1.5, 2.5, 0.49999999999999994, -0.49999999999999994,
                                  4503599627370495.5, -4503599627370495.5, 4503599627370496.0, 4503599627370497.0,
                                  -4503599627370497.0, 9007199254740993.0, 9223372036854775807.0,
                                  -9223372036854775808.0, 9223372036854774784.0, -9223372036854774784.0,
                                  std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()};
    for (double x : std::vector<double>(scaled)) {
        scaled.push_back(std::nextafter(x, kInf));
        scaled.push_back(std::nextafter(x, -kInf));
    }
    std::mt19937_64 rng(65536);
    for (int i = 0; i < 20000; ++i) {
        // Whole, half and random fractions over every magnitude.
        const double base = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 70) - 53);
        const double x = i % 3 == 0 ? std::floor(base) + 0.5 : base;
        scaled.push_back(i % 2 ? x : -x);
    }
    for (double x : scaled) {
        const double d = x / 65536.0;  // exact: a power of two
        ASSERT_EQ(blossom_integer_weight(d), library(d)) << std::hexfloat << d;
    }
    for (double d : {kNaN, -kNaN, kInf, -kInf, 1e300, -1e300, 2.5 / 65536, 1.0})
        EXPECT_EQ(blossom_integer_weight(d), library(d)) << d;
}

TEST_F(Blossom, CandidateCount) {
    auto d = build_code(repetition_code(5));
    struct Case {
        uint64_t n, k;
    } cases[] = {{1, 1}, {2, 1}, {13, 12}, {40, 12}, {41, 13}, {100, 20}, {1000, 64}};
    for (const auto& c : cases) EXPECT_EQ(blossom_candidate_count(d, c.n), c.k) << c.n;
    d.k_mult = kInf;
    EXPECT_EQ(blossom_candidate_count(d, 50), 49u);
}

TEST_F(Blossom, DecodeEdgeCases) {
    auto rep5 = build_code(repetition_code(5));  // checks {0,1} {1,2} {2,3} {3,4}
    BlossomDecodeInfo info;
    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(blossom_decode(rep5, rep5.graph, Bytes{1, 0, 0}, &info), Bytes(5, 0));
    EXPECT_EQ(info.outcome, Outcome::NoDefects);
    EXPECT_EQ(rep5.decode(Bytes{1, 0, 0, 0, 0}), Bytes(5, 0));
    EXPECT_EQ(rep5.decode(Bytes{0, 0, 0, 0}), Bytes(5, 0));
    EXPECT_EQ(rep5.decode(Bytes{2, 0, 2, 2}), Bytes(5, 0));  // no byte equal to 1: no verification

    // One defect next to the boundary: its boundary path.
    EXPECT_EQ(blossom_decode(rep5, rep5.graph, Bytes{1, 0, 0, 0}, &info), (Bytes{1, 0, 0, 0, 0}));
    EXPECT_EQ(info.outcome, Outcome::Verified);
    EXPECT_FALSE(info.used_solver);

    // Two defects far apart but near the boundary: both boundary paths.
    auto rep7 = build_code(repetition_code(7));
    EXPECT_EQ(rep7.decode(Bytes{1, 0, 0, 0, 0, 1}), (Bytes{1, 0, 0, 0, 0, 0, 1}));

    // Three defects without boundary: one stays unmatched; nothing can repair
    // an odd syndrome on a ring, so the matching correction stands.
    auto ring = build_code(ring_code(6));
    EXPECT_FALSE(ring.has_boundary);
    EXPECT_EQ(blossom_decode(ring, ring.graph, Bytes{1, 1, 0, 1, 0, 0}, &info), (Bytes{0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(info.outcome, Outcome::Unrepaired);

    // Three defects, a boundary none of them can reach.
    auto far = build({{0}, {0, 1}, {1}, {5}});
    ASSERT_TRUE(far.has_boundary);
    auto c = blossom_decode(far, far.graph, Bytes{1, 1, 1, 0}, &info);
    EXPECT_EQ(info.outcome, Outcome::Unrepaired);
    EXPECT_TRUE(c == (Bytes{1, 0, 0, 0, 0, 0}) || c == (Bytes{0, 1, 0, 0, 0, 0}));

    // A byte 2 fails verification; union-find cannot reproduce it either;
    // GF(2) reads the lowest bits.
    auto small = build({{0, 1}, {1, 2}});
    EXPECT_EQ(blossom_decode(small, small.graph, Bytes{1, 2}, &info), (Bytes{1, 0, 0}));
    EXPECT_EQ(info.outcome, Outcome::Gf2);

    // A qubit in three checks: no union-find graph, straight to GF(2).
    auto tri = build({{0, 1}, {1, 2}, {1, 3}});
    EXPECT_EQ(blossom_decode(tri, tri.graph, Bytes{1, 1, 1}, &info), (Bytes{0, 1, 0, 0}));
    EXPECT_EQ(info.outcome, Outcome::Gf2);

    // Infinite boundary weights hide the boundary from matching but not from
    // union-find, which then repairs the unmatched defect.
    auto hidden = build_code(repetition_code(5), std::vector<double>{kInf, 1, 1, 1, kInf});
    ASSERT_FALSE(hidden.has_boundary);
    ASSERT_TRUE(hidden.decoding_graph.has_value());
    auto repaired = blossom_decode(hidden, hidden.graph, Bytes{1, 1, 1, 0}, &info);
    EXPECT_EQ(info.outcome, Outcome::UnionFind);
    EXPECT_TRUE(reproduces(repetition_code(5).checks, repaired, Bytes{1, 1, 1, 0}));

    // decode_into writes n_qubits bytes and leaves the rest alone.
    Bytes out(5 + 5, 7);
    rep5.decode_into(Bytes{1, 0, 0, 0}, out);
    EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 0, 7, 7, 7, 7, 7}));
    Bytes shorter(2, 7);
    rep5.decode_into(Bytes{0, 0, 0, 1}, shorter);
    EXPECT_EQ(shorter, (Bytes{0, 0}));
    // An output of exactly n_qubits bytes is decoded into in place: every
    // byte is the decode's, whatever it held, on every outcome.
    struct Into {
        const BlossomDecoder* decoder;
        Bytes syndrome;
    } into[] = {{&rep5, {1, 0, 0, 0}},   {&rep5, {0, 0, 0, 0}}, {&rep5, {1, 0, 0}},
                {&rep5, {1, 1, 0, 1}},   {&hidden, {1, 1, 1, 0}}, {&rep5, {1, 0, 2, 0}}};
    for (const auto& c : into) {
        Bytes exact(c.decoder->n_qubits, 7);
        c.decoder->decode_into(c.syndrome, exact);
        EXPECT_EQ(exact, c.decoder->decode(c.syndrome));
    }
}

TEST_F(Blossom, FortyAndFortyOneDefectsBothReproduce) {
    auto code = repetition_code(400);
    auto d = build_code(code);
    std::mt19937_64 rng(40);
    for (uint64_t n : {40u, 41u, 40u, 41u, 120u}) {
        std::vector<uint8_t> s(d.n_checks, 0);
        size_t placed = 0;
        while (placed < n) {
            size_t c = rng() % s.size();
            if (!s[c]) s[c] = 1, ++placed;
        }
        BlossomDecodeInfo info;
        auto corr = blossom_decode(d, d.graph, s, &info);
        EXPECT_EQ(info.n_defects, n);
        EXPECT_EQ(info.used_solver, n > 40);
        EXPECT_TRUE(reproduces(code.checks, corr, s)) << n;
        // The solver path is exact here (a line: nearest partners suffice).
        // A chain has exactly two corrections, fixed by its first qubit.
        if (n > 40) {
            EXPECT_EQ(info.outcome, Outcome::Verified);
            size_t weight[2] = {0, 0};
            for (uint8_t first : {0, 1}) {
                uint8_t q = first;
                weight[first] += q;
                for (uint8_t bit : s) weight[first] += (q ^= bit);
            }
            EXPECT_EQ(size_t(std::count(corr.begin(), corr.end(), 1)), std::min(weight[0], weight[1])) << n;
        }
    }
}

TEST_F(Blossom, ExactOnSmallGraphCodes) {
    std::mt19937_64 rng(2718);
    auto check_exact = [&](const TestCode& code, const std::vector<double>& w, const std::vector<uint8_t>& s) {
        auto d = build_code(code, w);
        BlossomDecodeInfo info;
        auto corr = blossom_decode(d, d.graph, s, &info);
        double best = exact_min_weight(code.checks, code.n_qubits, w, s);
        if (!std::isfinite(best)) return;  // not reproducible (odd ring syndromes)
        ASSERT_TRUE(reproduces(code.checks, corr, s));
        // Each matched pair's weight is rounded to 1/65536.
        double tol = double(info.n_defects + 1) / 65536.0 * 5.0 + 1e-9;
        ASSERT_NEAR(testing::correction_weight(corr, w), best, tol);
    };
    // Repetition codes up to d = 9: every syndrome, uniform and random weights.
    for (uint32_t dist = 2; dist <= 9; ++dist) {
        auto code = repetition_code(dist);
        for (int trial = 0; trial < 4; ++trial) {
            auto w = trial == 0 ? std::vector<double>(dist, 1.0) : random_weights(rng, dist);
            for (uint32_t bits = 0; bits < (1u << (dist - 1)); ++bits) {
                std::vector<uint8_t> s;
                for (uint32_t c = 0; c + 1 < dist; ++c) s.push_back(bits >> c & 1);
                check_exact(code, w, s);
            }
        }
    }
    // Rings (no boundary) and planar codes, random syndromes of up to 13 defects.
    for (int trial = 0; trial < 300; ++trial) {
        TestCode code = trial % 3 == 0 ? ring_code(5 + trial % 7) : planar_code(3 + trial % 3);
        auto w = trial % 4 == 0 ? std::vector<double>(code.n_qubits, 1.0) : random_weights(rng, code.n_qubits);
        auto s = syndrome_of(code.checks, random_error(rng, code.n_qubits, 0.15));
        size_t defects = std::count(s.begin(), s.end(), 1);
        if (defects > 13) continue;
        check_exact(code, w, s);
    }
}

TEST_F(Blossom, BatchEqualsSingleOnOneAndEightThreads) {
    auto code = planar_code(11);
    std::mt19937_64 rng(11);
    const size_t shots = 48;
    std::vector<uint8_t> flat;
    for (size_t r = 0; r < shots; ++r) {
        // Mostly light noise, some shots beyond 40 defects.
        auto s = syndrome_of(code.checks, random_error(rng, code.n_qubits, r % 6 == 0 ? 0.25 : 0.03));
        flat.insert(flat.end(), s.begin(), s.end());
    }
    auto plain = build_code(code, random_weights(rng, code.n_qubits));
    EnvGuard par(kEnvIntraPar, "1"), threads(kEnvIntraThreads, "2");
    auto pooled = build_code(code, plain.edge_weights);
    for (const BlossomDecoder* d : {&plain, &pooled}) {
        std::vector<uint8_t> single;
        for (size_t r = 0; r < shots; ++r) {
            auto row = d->decode(std::span<const uint8_t>(flat).subspan(r * d->n_checks, d->n_checks));
            single.insert(single.end(), row.begin(), row.end());
        }
        for (size_t threads_allowed : {1, 8}) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads_allowed);
            auto batch = blossom_batch_decode(*d, flat, shots);
            ASSERT_TRUE(batch.ok());
            EXPECT_EQ(batch.value(), single) << threads_allowed;
        }
    }
    // The same record decoded from several threads at once.
    std::vector<std::thread> ts;
    std::vector<std::vector<uint8_t>> got(4);
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&, t] { got[t] = blossom_batch_decode(pooled, flat, shots).value(); });
    for (auto& t : ts) t.join();
    for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST_F(Blossom, BatchEdgeCases) {
    auto d = build_code(repetition_code(4));
    auto empty = blossom_batch_decode(d, {}, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());
    auto short_input = blossom_batch_decode(d, std::vector<uint8_t>(5, 0), 2);
    ASSERT_FALSE(short_input.ok());
    EXPECT_EQ(short_input.error(), "range end index 6 out of range for slice of length 5");
    // No qubits: (batch, 0) results, as a single decode gives.
    auto no_qubits = build({{4294967295u}});
    auto r = blossom_batch_decode(no_qubits, std::vector<uint8_t>{1, 0, 1}, 3);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty());
}

// --- reweighting ---------------------------------------------------------

TEST_F(Blossom, ReweightingEqualsAFreshBuild) {
    std::mt19937_64 rng(99);
    auto code = planar_code(7);
    auto same_graph = [](const BlossomGraph& a, const BlossomGraph& b) {
        EXPECT_EQ(entries(a), entries(b));
        EXPECT_EQ(a.boundary_qubits, b.boundary_qubits);
        EXPECT_EQ(a.uniform_weights, b.uniform_weights);
        EXPECT_EQ(a.has_boundary, b.has_boundary);
    };
    std::vector<std::vector<double>> starts = {std::vector<double>(code.n_qubits, 1.0),
                                               std::vector<double>(code.n_qubits, kInf),
                                               random_weights(rng, code.n_qubits)};
    std::vector<std::vector<double>> targets = {random_weights(rng, code.n_qubits),
                                                std::vector<double>(code.n_qubits, 2.0),
                                                std::vector<double>(code.n_qubits, kInf)};
    targets[0][0] = 0.0;
    targets[0][3] = -0.0;
    for (const auto& start : starts) {
        for (const auto& target : targets) {
            auto d = build_code(code, start);
            ASSERT_TRUE(blossom_decoder_set_edge_weights(d, target).ok());
            auto fresh = build_code(code, target);
            same_graph(d.graph, fresh.graph);
            EXPECT_EQ(d.has_boundary, fresh.has_boundary);
            EXPECT_EQ(d.edge_weights, target);
            for (int rep = 0; rep < 10; ++rep) {
                auto s = syndrome_of(code.checks, random_error(rng, code.n_qubits, 0.05));
                EXPECT_EQ(d.decode(s), fresh.decode(s));
            }
        }
    }
    // Too few weights: an internal failure, nothing changed.
    auto d = build_code(code);
    auto before = entries(d.graph);
    auto r = blossom_decoder_set_edge_weights(d, std::vector<double>(3, 1.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "index out of bounds: the len is 3 but the index is " + std::to_string(code.n_qubits - 1));
    EXPECT_EQ(entries(d.graph), before);
    EXPECT_EQ(d.edge_weights.size(), code.n_qubits);
}

TEST_F(Blossom, CheckedReweightingMessages) {
    auto d = build({{0, 1}, {1, 2}});
    struct Case {
        std::vector<double> weights;
        std::string message;
    } cases[] = {
        {{1.0, -2.0, 1.0}, "edge weight for qubit 1 must be finite and >= 0, got -2"},
        {{1.0, 1.0}, "set_edge_weights expects exactly 3 weights (one per qubit), got 2"},
        {{kInf, kNaN, 1.0}, "edge weight for qubit 0 must be finite and >= 0, got inf"},
        {{1.0, 0.5, kNaN}, "edge weight for qubit 2 must be finite and >= 0, got NaN"},
    };
    for (const auto& c : cases) {
        auto r = blossom_set_edge_weights_checked(d, c.weights);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
        EXPECT_EQ(d.edge_weights, (std::vector<double>{1.0, 1.0, 1.0}));
    }
    ASSERT_TRUE(blossom_set_edge_weights_checked(d, {2.0, -0.0, 0.25}).ok());
    EXPECT_EQ(d.edge_weights, (std::vector<double>{2.0, -0.0, 0.25}));
    EXPECT_FALSE(d.graph.uniform_weights);
}

TEST_F(Blossom, WeightedBatch) {
    std::mt19937_64 rng(5);
    auto code = planar_code(7);
    auto d = build_code(code, random_weights(rng, code.n_qubits));
    const size_t shots = 12, nq = code.n_qubits;
    std::vector<uint8_t> flat;
    std::vector<double> same, varied;
    for (size_t r = 0; r < shots; ++r) {
        auto s = syndrome_of(code.checks, random_error(rng, code.n_qubits, 0.06));
        flat.insert(flat.end(), s.begin(), s.end());
        same.insert(same.end(), d.edge_weights.begin(), d.edge_weights.end());
        auto w = random_weights(rng, code.n_qubits);
        varied.insert(varied.end(), w.begin(), w.end());
    }
    EXPECT_EQ(blossom_batch_decode_weighted(d, flat, same, shots).value(), blossom_batch_decode(d, flat, shots).value());
    auto got = blossom_batch_decode_weighted(d, flat, varied, shots).value();
    for (size_t r = 0; r < shots; ++r) {
        auto fresh = build_code(code, std::vector<double>(varied.begin() + r * nq, varied.begin() + (r + 1) * nq));
        auto row = fresh.decode(std::span<const uint8_t>(flat).subspan(r * d.n_checks, d.n_checks));
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + r * nq, got.begin() + (r + 1) * nq), row) << r;
    }

    auto small = build({{0, 1}, {1, 2}});
    struct Case {
        std::vector<uint8_t> syndromes;
        std::vector<double> weights;
        uint64_t batch;
        std::string message;
    } cases[] = {
        {{0, 0, 0, 0, 0}, std::vector<double>(6, 1.0), 2, "syndromes flat length 5 != batch_size * n_checks = 4"},
        {{0, 0, 0, 0}, std::vector<double>(5, 1.0), 2, "weights flat length 5 != batch_size * n_qubits = 6"},
        {{0, 0, 0, 0}, {1, 1, 1, kNaN, 1, 1}, 2, "edge weight at flat index 3 must be finite and >= 0, got NaN"},
        {{0, 0, 0, 0}, {1, -2, 1, kInf, 1, 1}, 2, "edge weight at flat index 1 must be finite and >= 0, got -2"},
        {{0, 0, 0, 0}, {1, 1, 1, 1, 1, -kInf}, 2, "edge weight at flat index 5 must be finite and >= 0, got -inf"},
    };
    for (const auto& c : cases) {
        auto r = blossom_batch_decode_weighted(small, c.syndromes, c.weights, c.batch);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
    auto ok = blossom_batch_decode_weighted(small, std::vector<uint8_t>{1, 0}, std::vector<double>{1, -0.0, 1}, 1);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), (std::vector<uint8_t>{1, 0, 0}));
}

TEST_F(Blossom, NegativeWeightsFromTheConstructorStillTerminate) {
    auto code = planar_code(5);
    std::vector<double> w(code.n_qubits, -1.0);
    w[3] = 2.0;
    auto d = build_code(code, w);
    std::mt19937_64 rng(3);
    for (int rep = 0; rep < 20; ++rep) {
        auto s = syndrome_of(code.checks, random_error(rng, code.n_qubits, 0.1));
        EXPECT_EQ(d.decode(s).size(), code.n_qubits);
    }
}

// --- search cache --------------------------------------------------------

// A graph-like code on random check pairs: every qubit in one check (a
// boundary qubit) or two.
TestCode random_graph_code(std::mt19937_64& rng, uint32_t n_checks, uint32_t n_qubits) {
    TestCode code;
    code.n_qubits = n_qubits;
    code.checks.resize(n_checks);
    std::uniform_int_distribution<uint32_t> pick(0, n_checks - 1);
    for (uint32_t q = 0; q < n_qubits; ++q) {
        uint32_t a = q < n_checks ? q : pick(rng), b = pick(rng);
        code.checks[a].push_back(q);
        if (b != a && rng() % 5 != 0) code.checks[b].push_back(q);
    }
    return code;
}

std::vector<uint8_t> syndrome_with_defects(std::mt19937_64& rng, size_t n_checks, size_t defects) {
    std::vector<uint8_t> s(n_checks, 0);
    std::vector<size_t> order(n_checks);
    for (size_t i = 0; i < n_checks; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < std::min(defects, n_checks); ++i) s[order[i]] = 1;
    return s;
}

// The cached searches (complete, partial under a small budget, and filled by
// racing threads) decode every syndrome exactly as the live searches do.
TEST_F(Blossom, CachedSearchesDecodeExactlyAsLiveOnes) {
    std::mt19937_64 rng(2207);
    struct Case {
        const char* name;
        TestCode code;
        std::vector<double> weights;
    };
    auto tie_weights = [&](uint32_t n) {
        std::vector<double> w(n);
        for (auto& x : w) x = static_cast<double>(1 + rng() % 3);
        return w;
    };
    std::vector<Case> cases;
    cases.push_back({"planar, uniform", planar_code(8), std::vector<double>(113, 2.5)});
    cases.push_back({"planar, tied weights", planar_code(8), tie_weights(113)});
    // Several words of ranks per search.
    cases.push_back({"larger planar, tied weights", planar_code(16), tie_weights(481)});
    auto g1 = random_graph_code(rng, 60, 150);
    cases.push_back({"random, tied weights", g1, tie_weights(150)});
    cases.push_back({"random, uniform", g1, std::vector<double>(150, 1.0)});
    auto g2 = random_graph_code(rng, 70, 200);
    cases.push_back({"random, random weights", g2, random_weights(rng, 200)});
    // Some qubits in three checks (no union-find repair then) and one named
    // twice by the same check.
    auto g3 = random_graph_code(rng, 60, 150);
    for (uint32_t q = 0; q < 150; q += 7) g3.checks[(q * 13) % 60].push_back(q);
    g3.checks[5].push_back(g3.checks[5].front());
    cases.push_back({"random, hyperedges", g3, tie_weights(150)});
    auto ring = ring_code(50);
    cases.push_back({"ring, no boundary", ring, tie_weights(50)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cached = build_code(c.code, c.weights);
        ASSERT_NE(cached.graph.search_cache, nullptr);
        auto live = clone_blossom_decoder(cached);
        live.graph.search_cache = nullptr;
        // Budgets that keep prefixes of a third and of a half of each
        // search (the last sources over budget search live), and none.
        const size_t nodes = cached.graph.adjacency.size();
        std::vector<BlossomDecoder> partial;
        for (size_t budget : {nodes * (nodes / 3) * SourceSearch::bytes_per_rank,
                              nodes * (nodes / 2) * SourceSearch::bytes_per_rank, size_t{0}}) {
            partial.push_back(clone_blossom_decoder(cached));
            partial.back().graph.search_cache = make_blossom_search_cache(partial.back().graph, budget);
        }
        std::vector<std::vector<uint8_t>> syndromes;
        // Up to every check a defect: complete searches then pick their
        // candidates by walking the settle order, fewer defects by rank.
        for (size_t defects : {size_t{1}, size_t{13}, size_t{14}, size_t{40}, size_t{41}, c.code.checks.size()})
            for (int rep = 0; rep < 3; ++rep)
                syndromes.push_back(syndrome_with_defects(rng, c.code.checks.size(), defects));
        auto with_two = syndrome_with_defects(rng, c.code.checks.size(), 13);
        for (auto& b : with_two)
            if (b == 0) {
                b = 2;
                break;
            }
        syndromes.push_back(with_two);

        // Racing first fills on a fresh cache.
        auto racing = clone_blossom_decoder(cached);
        racing.graph.search_cache = make_blossom_search_cache(racing.graph);
        std::vector<std::vector<std::vector<uint8_t>>> raced(4);
        {
            std::vector<std::thread> threads;
            for (size_t t = 0; t < raced.size(); ++t)
                threads.emplace_back([&, t] {
                    for (const auto& s : syndromes) raced[t].push_back(racing.decode(s));
                });
            for (auto& th : threads) th.join();
        }
        for (size_t i = 0; i < syndromes.size(); ++i) {
            BlossomDecodeInfo a, b;
            auto want = blossom_decode(live, live.graph, syndromes[i], &b);
            EXPECT_EQ(blossom_decode(cached, cached.graph, syndromes[i], &a), want) << i;
            EXPECT_EQ(a.outcome, b.outcome);
            EXPECT_EQ(a.used_solver, b.used_solver);
            for (const auto& p : partial) {
                BlossomDecodeInfo pi;
                EXPECT_EQ(blossom_decode(p, p.graph, syndromes[i], &pi), want) << i;
                EXPECT_EQ(pi.outcome, b.outcome);
            }
            for (const auto& r : raced) EXPECT_EQ(r[i], want) << i;
        }
        // With one or three candidates per defect a candidate list that is
        // wrong anywhere (a missing, extra or misordered partner) changes
        // the matching graph, and so the corrections.
        for (uint64_t k_base : {1, 3}) {
            auto few = clone_blossom_decoder(cached), few_live = clone_blossom_decoder(live);
            few.k_base = few_live.k_base = k_base;
            auto few_partial = clone_blossom_decoder(partial[0]);
            few_partial.k_base = k_base;
            for (size_t i = 0; i < syndromes.size(); ++i) {
                auto want = few_live.decode(syndromes[i]);
                EXPECT_EQ(few.decode(syndromes[i]), want) << k_base << " " << i;
                EXPECT_EQ(few_partial.decode(syndromes[i]), want) << k_base << " " << i;
            }
        }
        EXPECT_LE(partial[0].graph.search_cache->bytes(),
                  nodes * (nodes / 3) * SourceSearch::bytes_per_rank + nodes * 20);
        EXPECT_LE(partial[2].graph.search_cache->bytes(), nodes * 20);  // the boundary search alone
        EXPECT_GT(cached.graph.search_cache->bytes(), 0u);
    }
}

// A few defects far apart on a long graph: from any source each defect's rank
// sits in a word of the rank bitmap of its own, so a bit one pick leaves set is
// not wiped with a neighbour's word and reaches the next source's pick, or the
// next decode's, as a stale candidate.
TEST_F(Blossom, SparseDefectsPickCandidatesFromAClearRankBitmap) {
    std::mt19937_64 rng(4099);
    const std::pair<const char*, TestCode> codes[] = {{"chain", repetition_code(700)}, {"ring", ring_code(600)}};
    for (const auto& [name, code] : codes) {
        SCOPED_TRACE(name);
        const size_t checks = code.checks.size();
        std::vector<std::vector<uint8_t>> syndromes;
        for (size_t defects : {2, 3, 5, 8})
            for (int rep = 0; rep < 8; ++rep) {
                std::vector<uint8_t> s(checks, 0);
                const size_t stride = checks / defects;  // neighbours at least 65 checks apart
                for (size_t i = 0; i < defects; ++i) s[i * stride + rng() % (stride - 64)] = 1;
                syndromes.push_back(std::move(s));
            }
        const auto cached = build_code(code);
        ASSERT_NE(cached.graph.search_cache, nullptr);
        for (uint64_t k_base : {1, 3, 12}) {
            auto fast = clone_blossom_decoder(cached), live = clone_blossom_decoder(cached);
            fast.k_base = live.k_base = k_base;
            live.graph.search_cache = nullptr;
            // Each decode twice: the first fills the searches it uses, the
            // second picks from them.
            for (size_t i = 0; i < syndromes.size(); ++i) {
                const auto want = live.decode(syndromes[i]);
                EXPECT_EQ(fast.decode(syndromes[i]), want) << k_base << " " << i;
                EXPECT_EQ(fast.decode(syndromes[i]), want) << k_base << " " << i;
            }
        }
    }
}

// Reweighting drops the old searches: decodes after it equal a fresh build
// with the new weights, also on a copy that shared the old cache, which keeps
// decoding with its own weights.
TEST_F(Blossom, ReweightingReplacesTheSearchCache) {
    std::mt19937_64 rng(11);
    auto code = planar_code(7);
    auto d = build_code(code);
    auto before = clone_blossom_decoder(d);
    std::vector<std::vector<uint8_t>> syndromes;
    for (size_t defects : {1, 13, 14, 40, 41}) syndromes.push_back(syndrome_with_defects(rng, code.checks.size(), defects));
    std::vector<std::vector<uint8_t>> old_results;
    for (const auto& s : syndromes) old_results.push_back(d.decode(s));  // fills the shared cache
    const auto* old_cache = d.graph.search_cache.get();
    auto w = random_weights(rng, code.n_qubits);
    ASSERT_TRUE(blossom_set_edge_weights_checked(d, w).ok());
    EXPECT_NE(d.graph.search_cache.get(), old_cache);
    EXPECT_EQ(before.graph.search_cache.get(), old_cache);
    auto fresh = build_code(code, w);
    for (size_t i = 0; i < syndromes.size(); ++i) {
        EXPECT_EQ(d.decode(syndromes[i]), fresh.decode(syndromes[i])) << i;
        EXPECT_EQ(before.decode(syndromes[i]), old_results[i]) << i;
    }
    // A graph reweighted on its own (the weighted batch's per-task copy) searches live.
    BlossomGraph copy = before.graph;
    ASSERT_TRUE(blossom_set_edge_weights(copy, w).ok());
    EXPECT_EQ(copy.search_cache, nullptr);
}

}  // namespace
}  // namespace velmor
