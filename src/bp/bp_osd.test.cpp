#include "bp/bp_osd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/largest_request.test.h"
#include "core/test_codes.h"

namespace velmor {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::syndrome_of;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr BpMethod kMethods[] = {BpMethod::min_sum, BpMethod::exact, BpMethod::relay};

BpOsdCore build(CheckLists checks, std::optional<uint64_t> n, BpMethod method = BpMethod::exact,
                uint64_t osd_order = 0, double p = 0.01) {
    auto r = build_bposd_decoder(std::move(checks), n, method, osd_order, p);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

// H x over GF(2) compared with bit 0 of the syndrome.
bool reproduces(const CheckLists& checks, const Bytes& x, const Bytes& syndrome) {
    for (size_t c = 0; c < checks.size(); ++c) {
        uint8_t parity = 0;
        for (uint32_t q : checks[c]) parity ^= x[q] & 1;
        if (parity != (syndrome[c] & 1)) return false;
    }
    return true;
}

// Random sparse codes: every qubit joins `col_weight` distinct random checks
// (graph-like with 1..2, hyperedge with 3, qLDPC-like with 3 on denser rows);
// checks left empty get one random qubit so the build accepts them.
CheckLists random_code(std::mt19937_64& rng, uint32_t n, uint32_t m, uint32_t min_col, uint32_t max_col) {
    CheckLists checks(m);
    for (uint32_t q = 0; q < n; ++q) {
        uint32_t w = min_col + static_cast<uint32_t>(rng() % (max_col - min_col + 1));
        std::vector<uint32_t> picks;
        while (picks.size() < std::min(w, m)) {
            uint32_t c = static_cast<uint32_t>(rng() % m);
            if (std::find(picks.begin(), picks.end(), c) == picks.end()) picks.push_back(c);
        }
        for (uint32_t c : picks) checks[c].push_back(q);
    }
    for (auto& c : checks)
        if (c.empty()) c.push_back(static_cast<uint32_t>(rng() % n));
    return checks;
}

std::string hex_of(const std::vector<double>& v) {
    std::string s;
    char buf[64];
    for (double x : v) {
        std::snprintf(buf, sizeof buf, "%a ", x);
        s += buf;
    }
    return s;
}

// ---------------------------------------------------------------------------
// Build

TEST(BpOsdBuild, FailureMessages) {
    const uint32_t kReserved = UINT32_MAX;
    struct Case {
        CheckLists checks;
        std::optional<uint64_t> n;
        const char* message;
    } cases[] = {
        {{}, std::nullopt, "check_to_qubits must be non-empty"},
        {{{kReserved}, {}}, std::nullopt, "All checks must be non-empty"},
        {{{0, kReserved}, {1}}, std::nullopt, "qubit index u32::MAX is reserved"},
        {{{0, 1}, {1, 5}}, 3, "qubit index 5 >= n_qubits 3 (largest allowed index is 2)"},
        {{{0, 1}, {1, 5}}, 0, "qubit index 5 >= n_qubits 0 (largest allowed index is 0)"},
        {{{0, 1}, {1, 5}}, 5, "qubit index 5 >= n_qubits 5 (largest allowed index is 4)"},
    };
    for (auto& c : cases) {
        auto r = build_bposd_decoder(std::move(c.checks), c.n, BpMethod::exact, 0, 0.01);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

// A code whose one large index (or n_qubits) implies more qubits than the
// machine could hold is refused before any per-qubit array is requested.
TEST(BpOsdBuild, SizesBeyondTheMachineAreRefusedBeforeAllocating) {
    const uint64_t machine = testing::physical_memory_bytes();
    const std::pair<CheckLists, std::optional<uint64_t>> cases[] = {
        {{{0, 4294967294u}}, std::nullopt},  // about 170 GB of per-qubit lists
        {{{0, 1}}, uint64_t{1} << 40},
        {{{0, 1}, {1, 2}}, uint64_t{1} << 62},
    };
    for (const auto& [checks, n] : cases) {
        uint64_t need = UINT64_MAX;
        try {
            need = bposd_core_bytes(n.value_or(4294967295u), checks.size(), 2 * checks.size());
        } catch (const std::bad_alloc&) {
        }
        if (need <= machine) continue;  // a machine this large may hold it
        SCOPED_TRACE(n.value_or(0));
        testing::expect_refused_before_allocating(
            [&] { (void)build_bposd_decoder(checks, n, BpMethod::exact, 0, 0.01); });
    }
    EXPECT_THROW(bposd_core_bytes(UINT64_MAX / 8, 1, 1), std::bad_alloc);  // the count itself overflows
    EXPECT_GT(bposd_core_bytes(4294967295u, 1, 2), uint64_t{4294967295u} * 40);
    // An ordinary code is not affected.
    const BpOsdCore ok = build({{0, 1}, {1, 2}}, uint64_t{100000});
    EXPECT_EQ(ok.n_qubits, 100000u);
}

TEST(BpOsdBuild, ErrorRateClamp) {
    struct Case {
        double given, stored;
    } cases[] = {
        {std::nan(""), 0.1}, {kInf, 0.1},   {-kInf, 0.1},         {0.0, 1e-10},
        {-3.0, 1e-10},       {1.0, 0.9999999999}, {7.0, 0.9999999999}, {0.01, 0.01},
    };
    for (const auto& c : cases) EXPECT_EQ(build({{0, 1}}, std::nullopt, BpMethod::exact, 0, c.given).error_rate, c.stored);
}

TEST(BpOsdBuild, TannerArraysAreConsistent) {
    std::mt19937_64 rng(7);
    CheckLists checks = random_code(rng, 30, 14, 1, 4);
    checks[3].push_back(checks[3][0]);  // a repeated entry is two edges
    const uint64_t n_qubits = 33;       // three qubits without edges
    BpOsdCore core = build(checks, n_qubits, BpMethod::relay, 4, 0.02);

    EXPECT_EQ(core.check_to_qubits, checks);
    EXPECT_EQ(core.n_qubits, n_qubits);
    EXPECT_EQ(core.n_checks, checks.size());
    EXPECT_EQ(core.osd_order, 4u);
    EXPECT_EQ(core.bp_method, BpMethod::relay);
    uint64_t max_degree = 0, edges = 0;
    for (const auto& c : checks) max_degree = std::max<uint64_t>(max_degree, c.size()), edges += c.size();
    ASSERT_EQ(core.qubit_to_checks.size(), n_qubits);
    for (uint64_t q = 0; q < n_qubits; ++q) {
        const auto& list = core.qubit_to_checks[q];
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        max_degree = std::max<uint64_t>(max_degree, list.size());
        EXPECT_EQ(core.q2c_offsets[q].len, list.size());
    }
    EXPECT_TRUE(core.qubit_to_checks[32].empty());
    EXPECT_EQ(core.max_degree, max_degree);
    ASSERT_EQ(core.c2q_flat.size(), edges);
    ASSERT_EQ(core.q2c_flat.size(), edges);
    // Every check-order edge names the same edge as its qubit-order twin.
    uint64_t start = 0;
    for (uint64_t c = 0; c < checks.size(); ++c) {
        EXPECT_EQ(core.c2q_offsets[c], (BpEdgeRange{start, checks[c].size()}));
        for (uint64_t k = 0; k < checks[c].size(); ++k) {
            const uint64_t e = start + k;
            const uint32_t q = checks[c][k];
            const uint64_t f = core.q2c_offsets[q].start + core.c2q_pos[e];
            EXPECT_EQ(core.c2q_flat[e], q);
            EXPECT_EQ(core.q2c_flat[f], c);
            EXPECT_EQ(core.q2c_pos[f], k);
            EXPECT_EQ(core.c2q_edge[e], f);
            EXPECT_EQ(core.q2c_edge[f], e);
        }
        start += checks[c].size();
    }
}

TEST(BpOsdBuild, ParseBpMethod) {
    EXPECT_EQ(parse_bp_method(std::nullopt).value(), BpMethod::exact);
    EXPECT_EQ(parse_bp_method("exact").value(), BpMethod::exact);
    EXPECT_EQ(parse_bp_method("min_sum").value(), BpMethod::min_sum);
    EXPECT_EQ(parse_bp_method("relay").value(), BpMethod::relay);
    struct Case {
        std::string_view given;
        const char* message;
    } cases[] = {
        {"Exact", R"(bp_method must be "exact" or "min_sum", got "Exact")"},
        {"", R"(bp_method must be "exact" or "min_sum", got "")"},
        {"a\"b\\c\n\x01", R"(bp_method must be "exact" or "min_sum", got "a\"b\\c\n\u{1}")"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bp_method(c.given).error(), c.message);
}

// ---------------------------------------------------------------------------
// Belief propagation

TEST(BpPhi, Ranges) {
    constexpr double d = 19.75 / 65535.0;
    EXPECT_EQ(d, 0.00030136568245975434);
    EXPECT_EQ(bp_phi(0.0), kInf);
    EXPECT_EQ(bp_phi(0.1), -std::log(std::tanh(0.1 * 0.5)));
    EXPECT_EQ(bp_phi(20.0), 0.0);
    EXPECT_EQ(bp_phi(kInf), 0.0);
    const auto table = bp_phi_table();
    ASSERT_EQ(table.size(), 65536u);
    for (size_t i : {size_t{0}, size_t{1}, size_t{32768}, size_t{65535}})
        EXPECT_EQ(table[i], -std::log(std::tanh((static_cast<double>(i) * d + 0.25) * 0.5))) << i;
    // Table nodes interpolate to the node itself.
    for (size_t i : {size_t{0}, size_t{1000}, size_t{65534}}) {
        const double x = 0.25 + static_cast<double>(i) * d;
        const double node = -std::log(std::tanh((static_cast<double>(i) * d + 0.25) * 0.5));
        EXPECT_NEAR(bp_phi(x), node, 1e-15 * std::max(1.0, node)) << i;
    }
    EXPECT_LT(bp_phi(std::nextafter(20.0, 0.0)), 1e-8);
    // Interpolation between nodes stays within the curvature error.
    for (double x : {0.3, 1.0, 2.59, 7.5, 19.9}) EXPECT_NEAR(bp_phi(x), -std::log(std::tanh(x / 2)), 1e-7) << x;
}

// Beliefs from an independent reading of the sweep rules, bit for bit: the
// phi table and its interpolation, the skip-one sums in list order, the
// sign rule, a single-entry check, a repeated entry, a qubit without edges.
TEST(BpSweep, Fingerprints) {
    const CheckLists checks = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5, 0}, {5}, {3, 3, 1}};
    const Bytes syndrome = {1, 0, 1, 1, 0};
    struct Case {
        BpMethod method;
        uint64_t sweeps;
        std::vector<double> beliefs;
    } cases[] = {
        {BpMethod::min_sum, 1,
         {-0x1.4b18a2ece7fb3p+1, 0x1.4b18a2ece7fb3p+2, -0x1.4b18a2ece7fb3p+1, 0x1.4b18a2ece7fb3p+3,
          0x1.4b18a2ece7fb3p+1, -0x1.e848000000000p+19, 0x1.4b18a2ece7fb3p+1}},
        {BpMethod::min_sum, 6,
         {0x1.4b18a2ece7fb3p+1, 0x1.f0a4f4635bf8dp+3, 0x1.4b18a2ece7fb3p+1, 0x1.9ddecba821fa0p+3,
          0x1.4b18a2ece7fb3p+3, -0x1.e847ad39d744cp+19, 0x1.4b18a2ece7fb3p+1}},
        {BpMethod::exact, 1,
         {-0x1.a18f41e876f94p-1, 0x1.1f18acb79eeaap+2, -0x1.a18f41e876f94p-1, 0x1.0918b19cfa626p+3,
          0x1.7dcd9c8a8df5cp+1, -0x1.e847dd52c67dfp+19, 0x1.4b18a2ece7fb3p+1}},
        {BpMethod::exact, 6,
         {0x1.130940e2b5f70p+1, 0x1.99eac5e7d34e5p+3, 0x1.130940e2b5f70p+1, 0x1.c76c7bb167370p+3,
          0x1.4f58d6897a24ep+3, -0x1.e847b3e6c695dp+19, 0x1.4b18a2ece7fb3p+1}},
        {BpMethod::relay, 1,
         {-0x1.a18f41e876f96p-1, 0x1.1f18acb79eeaap+2, -0x1.a18f41e876f96p-1, 0x1.0918b19cfa625p+3,
          0x1.7dcd9c8a8df5cp+1, -0x1.e847dd52c67dfp+19, 0x1.4b18a2ece7fb3p+1}},
        {BpMethod::relay, 6,
         {0x1.130940e2b5f70p+1, 0x1.99eac5e7d34e4p+3, 0x1.130940e2b5f70p+1, 0x1.c76c7bb167370p+3,
          0x1.4f58d6897a24ep+3, -0x1.e847b3e6c695dp+19, 0x1.4b18a2ece7fb3p+1}},
        {BpMethod::relay, 30,
         {0x1.12d24953a82fap+1, 0x1.99ac065871250p+3, 0x1.12d24953a82fap+1, 0x1.c74a25bd0ff10p+3,
          0x1.4f0df15af2ac7p+3, -0x1.e847b3e3f1aeap+19, 0x1.4b18a2ece7fb3p+1}},
    };
    for (const auto& c : cases) {
        BpOsdCore core = build(checks, 7, c.method, 0, 0.07);
        auto beliefs = bposd_bp_decode(core, syndrome, c.sweeps);
        ASSERT_TRUE(beliefs.ok());
        EXPECT_EQ(beliefs.value(), c.beliefs) << static_cast<int>(c.method) << " x" << c.sweeps << ": "
                                              << hex_of(beliefs.value());
    }
}

// Relay keeps a message whose change is 1e-12 or less, although the belief
// has moved by it; on this loopy code that shows after some 40 sweeps.
TEST(BpSweep, RelayKeepsTinyChangesOutOfTheMessages) {
    BpOsdCore core = build({{2, 1, 0}, {2, 0, 4}, {0, 4, 5}, {3, 1, 5}}, std::nullopt, BpMethod::relay, 0, 0.05);
    const Bytes syndrome = {0, 0, 1, 1};
    BpOsdWorkspace ws;
    const double prior = bposd_llr_prior(core);
    bposd_workspace_prepare(ws, core);
    bp_init_messages(core, ws, prior);
    for (int i = 0; i < 40; ++i) bp_sweep(core, syndrome, ws, prior);
    const std::vector<double> want = {0x1.61b980e8e2c04p+3, 0x1.61b9604ab2ea8p+3, 0x1.61d05a9cd544cp+3,
                                      0x1.35be1f9a16a42p+3, 0x1.4bc45c9146344p+3, -0x1.3eb7b489ad0b6p+3};
    EXPECT_EQ(ws.beliefs, want) << hex_of(ws.beliefs);
}

TEST(BpSweep, SingleEntryCheckSendsOneMillion) {
    for (BpMethod method : kMethods) {
        BpOsdCore core = build({{0}, {1, 2}}, std::nullopt, method, 0, 0.01);
        const double prior = bposd_llr_prior(core);
        EXPECT_EQ(prior, std::log((1.0 - 0.01) / 0.01));
        EXPECT_EQ(bposd_bp_decode(core, Bytes{1, 0}, 1).value()[0], prior + -1e6);
        EXPECT_EQ(bposd_bp_decode(core, Bytes{0, 0}, 1).value()[0], prior + 1e6);
    }
}

TEST(BpSweep, EdgeBehaviours) {
    const CheckLists checks = {{0, 1, 2}, {2, 3}, {4}};
    for (BpMethod method : kMethods) {
        SCOPED_TRACE(static_cast<int>(method));
        // No sweep: every belief is the prior, extra qubits included.
        BpOsdCore core = build(checks, 7, method, 0, 0.05);
        auto none = bposd_bp_decode(core, Bytes{1, 1, 0}, 0).value();
        EXPECT_EQ(none, std::vector<double>(7, std::log(0.95 / 0.05)));
        // BP tests for the value 1: bytes 2 and 3 are 0 to it.
        EXPECT_EQ(bposd_bp_decode(core, Bytes{2, 1, 3}, 5).value(), bposd_bp_decode(core, Bytes{0, 1, 0}, 5).value());
        // Qubits without edges keep the prior.
        auto some = bposd_bp_decode(core, Bytes{1, 1, 0}, 5).value();
        EXPECT_EQ(some[5], none[5]);
        EXPECT_EQ(some[6], none[6]);
        // Wrong syndrome length is an internal failure.
        auto bad = bposd_bp_decode(core, Bytes{1, 1}, 5);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error(), "Syndrome length must match n_checks");
    }
    // error_rate 0.5: prior 0, so the first exact sweep sends 0 over every edge
    // of checks with two or more entries; the single-entry check sends 1e6.
    BpOsdCore half = build(checks, std::nullopt, BpMethod::exact, 0, 0.5);
    EXPECT_EQ(bposd_bp_decode(half, Bytes{1, 0, 1}, 1).value(), (std::vector<double>{0, 0, 0, 0, -1e6}));
    // Exact: a check whose other inputs all reach 20 sends 1e6 as well.
    BpOsdCore strong = build({{0, 1}}, std::nullopt, BpMethod::exact, 0, 1e-10);
    const double prior = bposd_llr_prior(strong);
    ASSERT_GE(prior, 20.0);
    EXPECT_EQ(bposd_bp_decode(strong, Bytes{1}, 1).value(), (std::vector<double>{prior + -1e6, prior + -1e6}));
}

// ---------------------------------------------------------------------------
// Ordered statistics

struct OsdFixture {
    BpOsdCore core;
    BpOsdWorkspace ws;
    Bytes out;
    explicit OsdFixture(BpOsdCore c) : core(std::move(c)), out(core.n_qubits, 0xAA) {
        bposd_workspace_prepare(ws, core);
    }
    Bytes run(const std::vector<double>& beliefs, const Bytes& syndrome,
              OsdSweepForm form = OsdSweepForm::fast) {
        std::fill(out.begin(), out.end(), 0xAA);
        osd_decode_with(core, beliefs, syndrome, ws, out, form);
        return out;
    }
};

TEST(Osd, WorkedCases) {
    // Zero syndrome, positive beliefs: the shortcut returns zeros.
    OsdFixture zero(build({{0, 1}, {1, 2}}, std::nullopt, BpMethod::exact, 3));
    EXPECT_EQ(zero.run({1, 2, 3}, {0, 0}), (Bytes{0, 0, 0}));

    // Equal rounded keys put the larger index first; the hard decision (all
    // zero) is invalid, so the columns are ordered and eliminated.
    OsdFixture tie(build({{0, 1}, {1, 2}}, std::nullopt));
    EXPECT_EQ(tie.run({2.0000001, 2.0000002, 5.0}, {1, 0}), (Bytes{1, 0, 0}));
    EXPECT_EQ(tie.ws.sorted_idx, (std::vector<uint64_t>{1, 0, 2}));
    EXPECT_EQ(tie.run({2.0, 2.0, 2.0}, {1, 0}), (Bytes{0, 1, 1}));
    EXPECT_EQ(tie.ws.sorted_idx, (std::vector<uint64_t>{2, 1, 0}));
    // Syndrome byte 3 counts as 1 everywhere in OSD.
    EXPECT_EQ(tie.run({2.0, 2.0, 2.0}, {3, 2}), (Bytes{0, 1, 1}));

    // A valid hard decision of weight 4s + 9 = 9 skips the shortcut but is
    // still the result of OSD-0; with order 1 the single flips of free,
    // unconstrained columns make it strictly lighter.
    const std::vector<double> all_negative(9, -1.0);
    OsdFixture heavy(build({{0, 1}}, 9));
    EXPECT_EQ(heavy.run(all_negative, {0}), Bytes(9, 1));
    // Order 1 accepts one single flip (the bar then stands at 8); order 3
    // goes on to pairs and triples, one lighter candidate per level.
    for (auto [order, weight] : {std::pair{1, 8}, std::pair{3, 6}}) {
        OsdFixture swept(build({{0, 1}}, 9, BpMethod::exact, order));
        Bytes lighter = swept.run(all_negative, {0});
        EXPECT_EQ(std::count(lighter.begin(), lighter.end(), 1), weight) << order;
        EXPECT_EQ(lighter, swept.run(all_negative, {0}, OsdSweepForm::reference));
    }

    // Order 1 still sweeps six columns: the first five are pivots (no gain),
    // the sixth is free and unconstrained.
    std::vector<double> ascending(30, -1.0);
    for (int q = 0; q < 6; ++q) ascending[q] = -0.1 * (q + 1);
    OsdFixture six(build({{0}, {1}, {2}, {3}, {4}}, 30, BpMethod::exact, 1));
    Bytes six_out = six.run(ascending, {1, 1, 1, 1, 1});
    Bytes want(30, 1);
    want[5] = 0;
    EXPECT_EQ(six_out, want);

    // Order 20 sweeps 13 columns (C = min(40, n)) but stops at k = 8: each
    // level drops one more unconstrained column, so 13 - 8 ones remain.
    OsdFixture deep(build({{0}}, 13, BpMethod::exact, 20));
    EXPECT_EQ(deep.run(std::vector<double>(13, -1.0), {1}), (Bytes{1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Inconsistent syndrome: the hard decision comes back unchanged.
    OsdFixture bad(build({{0, 1}, {0, 1}}, std::nullopt, BpMethod::exact, 2));
    EXPECT_EQ(bad.run({-1.0, 3.0}, {1, 0}), (Bytes{1, 0}));
}

// Column 0 is the pivot of the only row; flipping column 1 or 2 alone only
// moves a one, flipping both removes two.  The sweep stops at the first
// level without an acceptance, so order 2 never reaches the pair.
TEST(Osd, SweepStopsAtTheFirstLevelWithoutGain) {
    const std::vector<double> beliefs = {-0.1, -0.2, -0.3};
    OsdFixture f(build({{0, 1, 2}}, std::nullopt, BpMethod::exact, 2));
    EXPECT_EQ(f.run(beliefs, {0}), (Bytes{0, 1, 1}));
    EXPECT_EQ(f.run(beliefs, {0}, OsdSweepForm::reference), (Bytes{0, 1, 1}));
    EXPECT_EQ(f.ws.sorted_idx, (std::vector<uint64_t>{0, 1, 2}));
    // The pair level on its own does find the lighter correction.
    uint32_t best = 2;
    EXPECT_TRUE(osd_combination_sweep(f.core, Bytes{0}, f.ws, f.out, best, 3, 2));
    EXPECT_EQ(best, 0u);
    EXPECT_EQ(f.out, (Bytes{0, 0, 0}));
    EXPECT_FALSE(osd_combination_sweep(f.core, Bytes{0}, f.ws, f.out, best, 3, 1));
}

// The sweep read off the OSD-0 elimination equals the literal one, subset by
// subset, on random codes, beliefs and solvable syndromes.
TEST(Osd, FastSweepMatchesReference) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> belief(0.5, 2.0);
    int improved = 0;
    for (int trial = 0; trial < 120; ++trial) {
        // Mostly small codes, some at the edges of the 64-bit words.
        const uint32_t word_edges[] = {63, 64, 65, 128};
        const uint32_t n = trial % 10 == 9 ? word_edges[(trial / 10) % 4] : 6 + static_cast<uint32_t>(rng() % 14);
        const uint32_t m = 3 + static_cast<uint32_t>(rng() % (n - 2));
        const uint64_t order = 1 + rng() % 7;
        OsdFixture f(build(random_code(rng, n, m, 1, 3), n, BpMethod::exact, order));
        Bytes error(n);
        for (auto& b : error) b = rng() % 3 == 0;
        const Bytes syndrome = syndrome_of(f.core.check_to_qubits, error);
        std::vector<double> beliefs(n);
        for (auto& b : beliefs) b = belief(rng);
        const Bytes fast = f.run(beliefs, syndrome);
        const Bytes reference = f.run(beliefs, syndrome, OsdSweepForm::reference);
        EXPECT_EQ(fast, reference) << "trial " << trial;
        EXPECT_TRUE(reproduces(f.core.check_to_qubits, fast, syndrome));
        f.core.osd_order = 0;
        const Bytes osd0 = f.run(beliefs, syndrome);
        improved += std::count(fast.begin(), fast.end(), 1) < std::count(osd0.begin(), osd0.end(), 1);
    }
    EXPECT_GE(improved, 20);  // the sweep did find lighter corrections
}

// ---------------------------------------------------------------------------
// Full decodes on random small codes

struct Family {
    const char* name;
    uint32_t n, m, min_col, max_col;
};
constexpr Family kFamilies[] = {
    {"graph-like", 10, 7, 1, 2},
    {"hyperedge", 10, 7, 3, 3},
    {"qldpc-like", 12, 8, 2, 4},
};

// Every syndrome that some error produces (brute force over all errors) is
// reproduced by every BP method at OSD orders 0, 1 and 3.
TEST(BpOsdDecode, SolvableSyndromesAreReproduced) {
    std::mt19937_64 rng(5);
    for (const Family& fam : kFamilies) {
        for (int code = 0; code < 4; ++code) {
            const CheckLists checks = random_code(rng, fam.n, fam.m, fam.min_col, fam.max_col);
            std::vector<bool> solvable(size_t{1} << fam.m, false);
            for (uint32_t e = 0; e < (1u << fam.n); ++e) {
                uint32_t s = 0;
                for (uint32_t c = 0; c < fam.m; ++c) {
                    uint32_t parity = 0;
                    for (uint32_t q : checks[c]) parity ^= (e >> q) & 1;
                    s |= parity << c;
                }
                solvable[s] = true;
            }
            for (BpMethod method : kMethods) {
                for (uint64_t order : {0u, 1u, 3u}) {
                    BpOsdCore core = build(checks, std::nullopt, method, order, 0.05);
                    for (uint32_t s = 0; s < (1u << fam.m); ++s) {
                        if (!solvable[s]) continue;
                        Bytes syndrome(fam.m);
                        for (uint32_t c = 0; c < fam.m; ++c) syndrome[c] = (s >> c) & 1;
                        const Bytes x = bposd_decode(core, syndrome);
                        ASSERT_TRUE(reproduces(checks, x, syndrome))
                            << fam.name << " code " << code << " method " << static_cast<int>(method) << " order "
                            << order << " syndrome " << s;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Drivers

class Drivers : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937_64 rng(3);
        core = build(random_code(rng, 40, 24, 2, 3), std::nullopt, BpMethod::exact, 2, 0.03);
        for (int i = 0; i < 64; ++i) {
            Bytes error(core.n_qubits);
            for (auto& b : error) b = rng() % 12 == 0;
            Bytes s = syndrome_of(core.check_to_qubits, error);
            rows.insert(rows.end(), s.begin(), s.end());
            expected.push_back(bposd_decode(core, s));
        }
    }
    uint64_t shots() const { return expected.size(); }
    Bytes expected_flat(uint64_t count) const {
        Bytes out;
        for (uint64_t i = 0; i < count; ++i) out.insert(out.end(), expected[i].begin(), expected[i].end());
        return out;
    }
    BpOsdCore core;
    Bytes rows;
    std::vector<Bytes> expected;
};

TEST_F(Drivers, LengthMismatchGivesZeros) {
    const Bytes short_syndrome(core.n_checks - 1, 1);
    EXPECT_EQ(bposd_decode(core, short_syndrome), Bytes(core.n_qubits, 0));
    EXPECT_EQ(bposd_decode_timed(core, short_syndrome, 1e9), Bytes(core.n_qubits, 0));
    const Decoder& decoder = core;
    EXPECT_EQ(decoder.decode(short_syndrome), Bytes(core.n_qubits, 0));
    const std::span<const uint8_t> first(rows.data(), core.n_checks);
    EXPECT_EQ(decoder.decode(first), expected[0]);
    for (uint64_t len : {core.n_qubits + 1, core.n_qubits - 1}) {
        Bytes out(len, 0xAA);
        decoder.decode_into(first, out);
        EXPECT_EQ(out, Bytes(len, 0));
    }
    Bytes out(core.n_qubits, 0xAA);
    decoder.decode_into(short_syndrome, out);
    EXPECT_EQ(out, Bytes(core.n_qubits, 0));
    decoder.decode_into(first, out);
    EXPECT_EQ(out, expected[0]);
}

TEST_F(Drivers, BatchesEqualSingleDecodes) {
    EXPECT_TRUE(bposd_decode_batch_flat(core, rows, 0).empty());
    EXPECT_TRUE(bposd_decode_batch_par(core, {}, 0).empty());
    EXPECT_EQ(bposd_decode_batch_flat(core, rows, shots()), expected_flat(shots()));
    EXPECT_EQ(bposd_decode_batch_par(core, rows, shots()), expected_flat(shots()));
    // Rows past the end of a short buffer decode to zeros, never read beyond it.
    const uint64_t whole = 5;
    const std::span<const uint8_t> cut(rows.data(), whole * core.n_checks + core.n_checks / 2);
    Bytes want = expected_flat(whole);
    want.resize(9 * core.n_qubits, 0);
    EXPECT_EQ(bposd_decode_batch_flat(core, cut, 9), want);
    EXPECT_EQ(bposd_decode_batch_par(core, cut, 9), want);
    EXPECT_THROW(bposd_decode_batch_flat(core, cut, UINT64_MAX / 2), std::bad_alloc);
}

// Bytes other than 0 and 1 are read one way whichever driver decodes them:
// belief propagation tests for the value 1, OSD reads bit 0.  So 2 decodes as
// 0 and 255 as 3 on every path.
TEST(BpOsdDecode, OtherSyndromeBytesAreReadAlikeOnEveryPath) {
    std::mt19937_64 rng(11);
    const uint8_t values[] = {0, 0, 0, 0, 1, 1, 2, 3, 255, 254};
    for (BpMethod method : kMethods) {
        const BpOsdCore core = build(random_code(rng, 30, 20, 2, 3), std::nullopt, method, 2, 0.05);
        const uint64_t m = core.n_checks, n = core.n_qubits, shots = 24;
        Bytes rows(shots * m);
        for (auto& b : rows) b = values[rng() % std::size(values)];
        Bytes single, timed, into, same_as_low;
        for (uint64_t i = 0; i < shots; ++i) {
            const std::span<const uint8_t> row(rows.data() + i * m, m);
            const Bytes one = bposd_decode(core, row);
            single.insert(single.end(), one.begin(), one.end());
            const Bytes t = bposd_decode_timed(core, row, 1e9);
            timed.insert(timed.end(), t.begin(), t.end());
            Bytes out(n, 0xAA);
            static_cast<const Decoder&>(core).decode_into(row, out);
            into.insert(into.end(), out.begin(), out.end());
            Bytes mapped(row.begin(), row.end());
            for (auto& b : mapped) b = b == 2 || b == 254 ? 0 : b == 255 ? 3 : b;
            const Bytes m_out = bposd_decode(core, mapped);
            same_as_low.insert(same_as_low.end(), m_out.begin(), m_out.end());
        }
        EXPECT_EQ(timed, single);
        EXPECT_EQ(into, single);
        EXPECT_EQ(bposd_decode_batch_flat(core, rows, shots), single);
        EXPECT_EQ(bposd_decode_batch_par(core, rows, shots), single);
        auto strided = bposd_decode_strided(core, rows, shots, m);
        ASSERT_TRUE(strided.ok()) << strided.error();
        EXPECT_EQ(*strided, single);
        EXPECT_EQ(same_as_low, single);
    }
}

TEST_F(Drivers, StridedRowsAndTheirChecks) {
    const uint64_t stride = core.n_checks + 3;
    Bytes padded(8 * stride, 0x55);  // padding bytes are never read as syndrome
    for (uint64_t i = 0; i < 8; ++i)
        std::memcpy(padded.data() + i * stride, rows.data() + i * core.n_checks, core.n_checks);
    EXPECT_EQ(bposd_decode_strided(core, padded, 8, stride).value(), expected_flat(8));
    EXPECT_TRUE(bposd_decode_strided(core, {}, 0, 12345).value().empty());
    EXPECT_TRUE(bposd_decode_strided(core, {}, 0, 0).value().empty());

    struct Case {
        uint64_t len, shots, stride;
        std::string message;
    } cases[] = {
        {8 * stride - 1, 8, stride, "Expected 216 bytes for 8 shots × stride 27, got 215"},
        {8 * stride, uint64_t{1} << 63, 4, "Expected 36893488147419103232 bytes for 9223372036854775808 shots × stride 4, got 216"},
        {8 * stride, UINT64_MAX, UINT64_MAX,
         "Expected 340282366920938463426481119284349108225 bytes for 18446744073709551615 shots × stride "
         "18446744073709551615, got 216"},
        {16 * (core.n_checks - 1), 16, core.n_checks - 1, "stride 23 is smaller than n_checks 24"},
    };
    ASSERT_EQ(core.n_checks, 24u);
    for (const auto& c : cases) {
        const Bytes buffer(c.len, 0);
        auto r = bposd_decode_strided(core, buffer, c.shots, c.stride);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST_F(Drivers, TimedDecodes) {
    // No budget: no sweep runs, OSD orders the equal prior beliefs by
    // descending index and eliminates.
    BpOsdCore small = build({{0, 1}, {1, 2}}, std::nullopt);
    EXPECT_EQ(small.n_qubits, 3u);
    EXPECT_EQ(small.bp_method, BpMethod::exact);
    EXPECT_EQ(small.osd_order, 0u);
    for (double budget : {0.0, -1.0, -kInf})
        EXPECT_EQ(bposd_decode_timed(small, Bytes{1, 0}, budget), (Bytes{0, 1, 1})) << budget;
    for (uint64_t i = 0; i < 8; ++i) {
        const std::span<const uint8_t> s(rows.data() + i * core.n_checks, core.n_checks);
        EXPECT_EQ(bposd_decode_timed(core, s, std::nan("")), expected[i]);
        EXPECT_EQ(bposd_decode_timed(core, s, 1e12), expected[i]);
    }
}

TEST_F(Drivers, CopiesAreIndependent) {
    BpOsdCore copy = clone_bposd_decoder(core);
    EXPECT_NE(copy.c2q_flat.data(), core.c2q_flat.data());
    EXPECT_NE(copy.check_to_qubits[0].data(), core.check_to_qubits[0].data());
    {
        BpOsdCore doomed = clone_bposd_decoder(core);
        BpOsdCore survivor = clone_bposd_decoder(doomed);
        doomed = build({{0}}, std::nullopt);
        EXPECT_EQ(bposd_decode_batch_par(survivor, rows, shots()), expected_flat(shots()));
    }
    copy.check_to_qubits[0].push_back(0);
    copy.c2q_flat.assign(copy.c2q_flat.size(), 0);
    EXPECT_EQ(bposd_decode_batch_flat(core, rows, shots()), expected_flat(shots()));
}

TEST_F(Drivers, BorrowedOrGoneWorkspaceFallsBackToATemporaryOne) {
    const std::span<const uint8_t> s(rows.data() + 3 * core.n_checks, core.n_checks);
    {
        BpOsdWorkspaceLease outer;
        EXPECT_TRUE(outer.is_thread_workspace());
        BpOsdWorkspaceLease inner;
        EXPECT_FALSE(inner.is_thread_workspace());
        EXPECT_EQ(bposd_decode(core, s), expected[3]);
        EXPECT_EQ(bposd_decode_timed(core, s, 1e12), expected[3]);
    }
    EXPECT_TRUE(BpOsdWorkspaceLease().is_thread_workspace());

    // A thread-local destroyed after the thread's workspace decodes from its
    // destructor: the workspace is gone and a temporary one serves.
    struct LateDecode {
        const BpOsdCore* core = nullptr;
        std::span<const uint8_t> syndrome;
        Bytes* result = nullptr;
        ~LateDecode() {
            if (core) *result = bposd_decode(*core, syndrome);
        }
    };
    Bytes late;
    std::thread([&] {
        thread_local LateDecode hook;  // constructed before the workspace
        hook.syndrome = s;
        hook.result = &late;
        hook.core = &core;
        EXPECT_EQ(bposd_decode(core, s), expected[3]);
    }).join();
    EXPECT_EQ(late, expected[3]);
}

}  // namespace
}  // namespace velmor
