/*
 * Checks the ambiguity-clustering decoder against Reference, a slow step-by-step decoder that
 * works on the check lists directly. Reference::beliefs runs min-sum sweeps (qubit pass, check
 * pass, belief pass) until the largest change falls below 1e-6 or 200 sweeps pass.
 * Reference::decode then applies the threshold, clusters the ambiguous qubits through shared
 * checks, and repairs the clusters in turn, stopping at the first valid correction. The other
 * tests cover the flat arrays built by build_ambig_cluster_core, lightest_solution against brute
 * force, and edge-case fixtures. On random codes the decoder's output and beliefs must equal the
 * reference bit for bit, with one scratch reused across shots.
 */
#include "bp/ambig_cluster.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "common/largest_request.test.h"
#include "core/gf2.h"

namespace velmor {
namespace {

// As a threshold, every qubit with a finite belief counts as ambiguous, because |belief| < inf
// holds for each of them.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Passed as an error rate, the build keeps it rather than clamping it, so every prior and belief
// becomes NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// A literal rendering of the decoder, step by step, over the check lists
// themselves: slow, but independent of the flat arrays and of the shortcuts
// the decoder takes (incremental validity, solving the cluster's constraints
// instead of testing every pattern).

struct Reference {
    CheckLists checks;
    // Qubit count; every check entry at or above it is skipped in each pass below.
    uint64_t nq;
    double p, thr;
    uint64_t max_cluster;

    // A check passes only when the XOR of its in-range entries equals the syndrome byte exactly,
    // so a byte of 2 or 3 never passes.
    bool valid(const std::vector<uint8_t>& out, const std::vector<uint8_t>& syn) const {
        for (size_t c = 0; c < checks.size(); ++c) {
            uint8_t x = 0;
            for (uint32_t q : checks[c])
                if (q < nq) x ^= out[q];
            if (x != syn[c]) return false;
        }
        return true;
    }

    std::vector<double> beliefs(const std::vector<uint8_t>& syn) const {
        // Same clamp as the core. NaN is kept explicitly, and -inf becomes 1e-10.
        const double pc = std::isnan(p) ? p : std::min(std::max(p, 1e-10), 0.9999999999);
        // Prior log-likelihood ratio, positive when p < 0.5. For example p = 0.05 gives log 19 ≈
        // 2.94, p = 0.5 gives 0, and p = 0.7 gives about -0.85.
        const double prior = std::log((1.0 - pc) / pc);
        // Messages are indexed [check][position in that check], which matches the order of
        // c2q_flat.
        std::vector<std::vector<double>> c2q(checks.size()), q2c(checks.size());
        // Each qubit's edges, in check order, with out-of-range entries left out.
        std::vector<std::vector<std::pair<size_t, size_t>>> qedges(nq);  // (check, position)
        for (size_t c = 0; c < checks.size(); ++c) {
            c2q[c].assign(checks[c].size(), 0.0);
            q2c[c].assign(checks[c].size(), 0.0);
            for (size_t j = 0; j < checks[c].size(); ++j)
                if (checks[c][j] < nq) qedges[checks[c][j]].push_back({c, j});
        }
        std::vector<double> bel(nq, prior);
        for (int it = 0; it < 200; ++it) {
            // res is the largest absolute change of any message or belief in this sweep. A NaN
            // difference compares false inside std::max, so it never raises res.
            double res = 0;
            auto upd = [&](double& slot, double v) {
                res = std::max(res, std::fabs(v - slot));
                slot = v;
            };
            for (uint64_t q = 0; q < nq; ++q) {
                double s = 0.0;
                for (auto [c, j] : qedges[q]) s += c2q[c][j];
                // Extrinsic message: the sum of all incoming check messages plus the prior, minus
                // this check's own message. The grouping sets the rounding, so changing it can
                // break the bit-for-bit comparison.
                for (auto [c, j] : qedges[q]) upd(q2c[c][j], (s + prior) - c2q[c][j]);
            }
            for (size_t c = 0; c < checks.size(); ++c) {
                // Min-sum: find the smallest and second-smallest magnitude and where the smallest
                // sits. With magnitudes 2, 2, the first becomes arg and min2 is also 2, so both
                // edges receive 2.
                double min1 = kInf, min2 = kInf;
                size_t arg = SIZE_MAX;
                int neg = 0;
                for (size_t j = 0; j < checks[c].size(); ++j) {
                    if (checks[c][j] >= nq) continue;
                    const double a = std::fabs(q2c[c][j]);
                    if (a < min1) {
                        min2 = min1;
                        min1 = a;
                        arg = j;
                    } else if (a < min2) {
                        min2 = a;
                    }
                    // Parity of the negative incoming messages, used to take each edge's own sign
                    // back out below.
                    neg ^= q2c[c][j] < 0;
                }
                for (size_t j = 0; j < checks[c].size(); ++j) {
                    if (checks[c][j] >= nq) continue;
                    // Each edge gets the minimum over the other edges. A check with one in-range
                    // entry leaves min2 infinite.
                    double mag = j == arg ? min2 : min1;
                    // A qubit alone in its check gets a strong but finite message. Check {0} with
                    // syndrome 1 sends -1e6.
                    if (std::isinf(mag)) mag = 1e6;
                    // Only bit 0 of the syndrome byte steers the sign, so BP treats a byte of 2 as
                    // 0.
                    const bool sign = (q2c[c][j] < 0) ^ neg ^ (syn[c] & 1);
                    upd(c2q[c][j], sign ? -mag : mag);
                }
            }
            for (uint64_t q = 0; q < nq; ++q) {
                double s = 0.0;
                for (auto [c, j] : qedges[q]) s += c2q[c][j];
                // Beliefs use the check messages of this sweep and count toward the convergence
                // test too.
                upd(bel[q], s + prior);
            }
            if (res < 1e-6) break;
        }
        return bel;
    }

    std::vector<uint8_t> decode(const std::vector<uint8_t>& syn) const {
        std::vector<uint8_t> out(nq, 0);
        // A syndrome of the wrong length gives all zeros, as the decoder does.
        if (syn.size() != checks.size()) return out;
        auto bel = beliefs(syn);
        std::vector<uint64_t> amb;
        std::vector<uint8_t> is_amb(nq, 0);
        for (uint64_t q = 0; q < nq; ++q) {
            // The comparison is strict, so threshold 0 marks nothing. A tie left at belief 0 is
            // ambiguous at 0.5. A NaN belief is never ambiguous and decodes to 0.
            if (std::fabs(bel[q]) < thr) {
                amb.push_back(q);
                is_amb[q] = 1;
            }
            out[q] = bel[q] < 0;
        }
        // A BP answer that satisfies every check is returned even when some qubits are ambiguous.
        if (valid(out, syn)) return out;
        std::vector<std::vector<uint64_t>> adj(nq);
        for (const auto& c : checks) {
            std::vector<uint64_t> x;
            for (uint32_t q : c)
                if (q < nq && is_amb[q]) x.push_back(q);
            // A check with fewer than two ambiguous entries links nothing. Duplicate entries can
            // add self-links, which the visited flags make harmless.
            if (x.size() < 2) continue;
            for (size_t i = 0; i < x.size(); ++i)
                for (size_t j = i + 1; j < x.size(); ++j) {
                    adj[x[i]].push_back(x[j]);
                    adj[x[j]].push_back(x[i]);
                }
        }
        std::vector<uint8_t> vis(nq, 0);
        std::vector<std::vector<uint64_t>> clusters;
        // Seeds are taken in ascending qubit order and explored depth-first, so members are in pop
        // order and flip position i means mem[i]. In the {0, 1} tie, mem is [0, 1], so the first
        // member's flip wins.
        for (uint64_t r : amb) {
            if (vis[r]) continue;
            vis[r] = 1;
            std::vector<uint64_t> st{r}, mem;
            while (!st.empty()) {
                uint64_t x = st.back();
                st.pop_back();
                mem.push_back(x);
                for (uint64_t nb : adj[x])
                    if (!vis[nb]) {
                        vis[nb] = 1;
                        st.push_back(nb);
                    }
            }
            clusters.push_back(mem);
        }
        // Each cluster starts from out as changed by the earlier repairs.
        for (const auto& mem : clusters) {
            const size_t n = mem.size();
            std::vector<uint8_t> flips(n, 0);
            std::vector<int64_t> pos(nq, -1);
            for (size_t i = 0; i < n; ++i) pos[mem[i]] = static_cast<int64_t>(i);
            // GF(2) path: members first, then every other qubit in ascending order. Only the
            // members' bits are taken from res, and flips stay 0 when elimination fails. A result
            // that also needs non-member changes is left unsatisfied.
            if (n > max_cluster) {
                std::vector<uint64_t> order(mem.begin(), mem.end());
                for (uint64_t q = 0; q < nq; ++q)
                    if (pos[q] < 0) order.push_back(q);
                Gf2Workspace ws;
                std::vector<uint8_t> res(nq, 0);
                if (gf2_eliminate_in_order(checks, nq, syn, order, out, ws, res))
                    for (size_t i = 0; i < n; ++i) flips[i] = out[mem[i]] ^ res[mem[i]];
            } else {
                // Each check with at least one member is listed once, because of the break.
                std::vector<size_t> touch;
                for (size_t c = 0; c < checks.size(); ++c)
                    for (uint32_t q : checks[c])
                        if (q < nq && pos[q] >= 0) {
                            touch.push_back(c);
                            break;
                        }
                // The search covers at most 30 members, so members at position 30 or above are
                // never flipped.
                const unsigned m = static_cast<unsigned>(std::min<size_t>(n, 30));
                int best = 65535;
                // Ascending Q with the weight skip: the first solution of each weight is the
                // numerically smallest one, and later patterns of equal weight are skipped. Q = 0
                // passing ends the search, since nothing is lighter.
                for (uint64_t Q = 0; Q < (uint64_t{1} << m); ++Q) {
                    const int pc = __builtin_popcountll(Q);
                    if (pc >= best) continue;
                    bool pass = true;
                    for (size_t c : touch) {
                        uint8_t x = 0;
                        for (uint32_t q : checks[c]) {
                            if (q >= nq) continue;
                            const bool flip = pos[q] >= 0 && pos[q] < m && (Q >> pos[q] & 1);
                            // Parity after the trial flips. Non-members keep their current
                            // correction bits.
                            x ^= out[q] ^ flip;
                        }
                        if (x != syn[c]) {
                            pass = false;
                            break;
                        }
                    }
                    if (!pass) continue;
                    for (size_t i = 0; i < m; ++i) flips[i] = Q >> i & 1;
                    best = pc;
                    if (Q == 0) break;
                }
            }
            for (size_t i = 0; i < n; ++i) out[mem[i]] ^= flips[i];
            // Stops at the first cluster whose repair makes every check pass. Otherwise the last
            // state is returned.
            if (valid(out, syn)) return out;
        }
        return out;
    }
};

std::vector<uint8_t> decode(const AmbiguityClusterCore& core, const std::vector<uint8_t>& syn) {
    AmbigScratch s;
    // Filled with 9, so any byte the decoder leaves unwritten shows up in the comparison.
    std::vector<uint8_t> out(core.n_qubits, 9);
    ambig_cluster_decode(core, syn, s, out);
    return out;
}

AmbiguityClusterCore make(CheckLists checks, std::optional<uint64_t> nq = std::nullopt, double p = 0.05,
                          double thr = 0.5, uint64_t maxc = 12) {
    return build_ambig_cluster_core(std::move(checks), nq, p, thr, maxc);
}

bool satisfies(const CheckLists& checks, uint64_t nq, const std::vector<uint8_t>& out,
               const std::vector<uint8_t>& syn) {
    // valid reads only checks and nq, so the other fields are zeroed.
    return Reference{checks, nq, 0, 0, 0}.valid(out, syn);
}

// ---------------------------------------------------------------------------

TEST(Build, ArraysAndDefaults) {
    // Entries at or above n_qubits stay in the check lists but are not linked.
    auto core = make({{0, 2}, {}, {5, 1, 2}}, 3, -kInf);
    EXPECT_EQ(core.n_checks, 3u);
    EXPECT_EQ(core.n_qubits, 3u);
    EXPECT_EQ(core.error_rate, 1e-10);
    EXPECT_EQ(core.c2q_flat, (std::vector<uint32_t>{0, 2, 5, 1, 2}));
    ASSERT_EQ(core.c2q_offsets.size(), 3u);
    // The empty check's range starts where the next entry would go.
    EXPECT_EQ(core.c2q_offsets[1].start, 2u);
    EXPECT_EQ(core.c2q_offsets[1].length, 0u);
    EXPECT_EQ(core.c2q_offsets[2].length, 3u);
    // qubit 0: (check 0, edge 0); qubit 1: (2, 3); qubit 2: (0, 1), (2, 4)
    ASSERT_EQ(core.q2c_edges.size(), 4u);
    const std::vector<std::pair<uint64_t, uint64_t>> edges = {{0, 0}, {2, 3}, {0, 1}, {2, 4}};
    for (size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(core.q2c_edges[i].check, edges[i].first);
        EXPECT_EQ(core.q2c_edges[i].check_edge, edges[i].second);
    }
    // Each flat entry maps to its slot in q2c_edges. For example entry 3 (qubit 1) maps to slot 1,
    // and the ignored entry 2 maps to 0.
    EXPECT_EQ(core.c2q_to_q2c, (std::vector<uint64_t>{0, 2, 0, 1, 3}));
    EXPECT_EQ(core.q2c_offsets[2].start, 2u);
    EXPECT_EQ(core.q2c_offsets[2].length, 2u);
    EXPECT_EQ(core.bp_max_iterations, 200u);

    EXPECT_EQ(make({{0, 7}}).n_qubits, 8u);
    EXPECT_EQ(make({{}, {}}).n_qubits, 1u);
    EXPECT_EQ(make({}).n_qubits, 1u);
    // An explicit n_qubits overrides the largest index.
    EXPECT_EQ(make({{4294967295u}}, 2).n_qubits, 2u);
    EXPECT_EQ(make({{0}}, std::nullopt, kInf).error_rate, 0.9999999999);
    EXPECT_EQ(make({{0}}, std::nullopt, 2.0).error_rate, 0.9999999999);
    EXPECT_TRUE(std::isnan(make({{0}}, std::nullopt, kNaN).error_rate));
    EXPECT_EQ(make({{0}}, std::nullopt, 0.3).error_rate, 0.3);
    // Per-qubit arrays for UINT64_MAX qubits cannot be allocated.
    EXPECT_THROW(make({{0}}, UINT64_MAX), std::bad_alloc);
}

// One large index (or n_qubits) implies per-qubit offsets larger than the
// machine: refused before any of them is requested.
TEST(Build, SizesBeyondTheMachineAreRefusedBeforeAllocating) {
    // Each case implies n_qubits times a 16-byte AmbigRange, more memory than the machine has. For
    // example index 4294967294 gives 4294967295 qubits.
    const std::pair<CheckLists, std::optional<uint64_t>> cases[] = {
        {{{0, 4294967294u}}, std::nullopt},  // about 69 GB of offsets
        {{{0, 1}}, uint64_t{1} << 40},
    };
    for (const auto& [checks, n] : cases) {
        // A machine large enough to hold the arrays skips the case.
        if (n.value_or(4294967295u) * 16 <= testing::physical_memory_bytes()) continue;
        SCOPED_TRACE(n.value_or(0));
        testing::expect_refused_before_allocating([&] { (void)build_ambig_cluster_core(checks, n, 0.05, 0.5, 12); });
    }
}

TEST(LightestSolution, TieBreakAndSearchLimits) {
    struct Case {
        std::vector<uint32_t> masks;
        std::vector<uint8_t> rhs;
        unsigned bits;
        std::optional<uint32_t> want;
    };
    const std::vector<Case> cases = {
        // 0b0110 and 0b1001 are the only weight-2 solutions: the smaller wins.
        {{0b0011, 0b1100, 0b0110}, {1, 1, 0}, 4, 0b0110},
        {{0b1100, 0b0110, 0b0011}, {1, 0, 1}, 4, 0b0110},
        {{0b0001}, {1}, 1, 0b1},   // a lone member: Q = 0 fails, Q = 1 passes
        {{0b0001}, {0}, 1, 0b0},   // Q = 0 passes first
        {{}, {}, 5, 0b0},          // no touching check
        {{0b0011, 0b0011}, {1, 0}, 2, std::nullopt},  // inconsistent
        {{0b0000}, {1}, 3, std::nullopt},             // no member in a failing check
        {{0b1111}, {1}, 4, 0b0001},
        {{0b1110, 0b0001}, {1, 0}, 4, 0b0010},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(lightest_solution(c.masks, c.rhs, c.bits), c.want) << i;
    }
    // Brute force over random small systems, every width to 12.
    std::mt19937_64 rng(3);
    // Widths 1 to 12, with zero to seven rows, so empty systems are included.
    for (int t = 0; t < 3000; ++t) {
        const unsigned bits = 1 + rng() % 12;
        const size_t rows = rng() % 8;
        std::vector<uint32_t> masks(rows);
        std::vector<uint8_t> rhs(rows);
        for (size_t r = 0; r < rows; ++r) {
            masks[r] = static_cast<uint32_t>(rng()) & ((1u << bits) - 1);
            rhs[r] = rng() & 1;
        }
        std::optional<uint32_t> want;
        int best = 99;
        for (uint32_t q = 0; q < (1u << bits); ++q) {
            if (__builtin_popcount(q) >= best) continue;
            bool ok = true;
            for (size_t r = 0; r < rows; ++r) ok &= (__builtin_popcount(q & masks[r]) & 1) == rhs[r];
            if (ok) {
                want = q;
                best = __builtin_popcount(q);
            }
        }
        ASSERT_EQ(lightest_solution(masks, rhs, bits), want) << t;
    }
    // 30 bits: one constraint (searched by weight) and fifteen (the solution
    // space walked): one bit of each pair, the lower ones.
    std::vector<uint32_t> one{0x3fffffffu};
    std::vector<uint8_t> odd{1};
    // One odd constraint over all 30 bits: weight 1, with bit 0 the smallest.
    EXPECT_EQ(lightest_solution(one, odd, 30), 1u);
    std::vector<uint32_t> pairs;
    std::vector<uint8_t> ones;
    for (unsigned b = 0; b + 1 < 30; b += 2) {
        pairs.push_back(3u << b);
        ones.push_back(1);
    }
    EXPECT_EQ(lightest_solution(pairs, ones, 30), 0x15555555u);  // bit 0 of every pair
}

TEST(Decode, Fixtures) {
    struct Case {
        const char* what;
        CheckLists checks;
        std::optional<uint64_t> nq;
        double p, thr;
        uint64_t maxc;
        std::vector<uint8_t> syn, want;
    };
    const std::vector<Case> cases = {
        // Symmetric beliefs end at exactly 0: both qubits ambiguous, one
        // cluster; of the two single flips the first member's wins.
        {"tie, exhaustive", {{0, 1}}, {}, 0.05, 0.5, 12, {1}, {1, 0}},
        {"tie, gf2", {{0, 1}}, {}, 0.05, 0.5, 0, {1}, {1, 0}},
        {"threshold 0 keeps BP's answer", {{0, 1}}, {}, 0.05, 0.0, 12, {1}, {0, 0}},
        {"valid BP answer kept", {{0, 1}, {1, 2}}, {}, 0.05, 0.5, 12, {1, 1}, {0, 1, 0}},
        {"no syndrome", {{0, 1}, {1, 2}}, {}, 0.05, kInf, 12, {0, 0}, {0, 0, 0}},
        {"byte 2 never matches", {{0, 1}}, {}, 0.05, kInf, 12, {2}, {0, 0}},
        {"byte 2 never matches, gf2", {{0, 1}}, {}, 0.05, kInf, 0, {2}, {0, 0}},
        {"NaN error rate", {{0, 1}, {1, 2}}, {}, kNaN, kInf, 12, {1, 0}, {0, 0, 0}},
        {"empty check with syndrome 1", {{0, 1}, {}}, {}, 0.05, 0.5, 12, {1, 1}, {1, 0}},
        {"no checks, p < 0.5", {}, {}, 0.05, 0.5, 12, {}, {0}},
        {"no checks, p > 0.5", {}, {}, 0.7, 0.5, 12, {}, {1}},
        {"n_qubits 0", {{0, 1}}, 0, 0.05, 0.5, 12, {1}, {}},
        {"indices at or above n_qubits", {{0, 5}, {5, 1}}, 2, 0.05, kInf, 12, {1, 0}, {1, 0}},
        {"idle qubit above 0.5", {{0}}, 3, 0.6, 0.1, 12, {0}, {0, 1, 1}},
    };
    for (const auto& c : cases) {
        auto core = make(c.checks, c.nq, c.p, c.thr, c.maxc);
        EXPECT_EQ(decode(core, c.syn), c.want) << c.what;
        // The reference must reproduce the same fixture outputs.
        Reference ref{c.checks, core.n_qubits, c.p, c.thr, c.maxc};
        EXPECT_EQ(ref.decode(c.syn), c.want) << c.what;
    }
    // Lengths other than n_checks / n_qubits give zeros.
    auto core = make({{0, 1}, {1, 2}});
    AmbigScratch s;
    std::vector<uint8_t> out(3, 7);
    ambig_cluster_decode(core, std::vector<uint8_t>{1}, s, out);
    EXPECT_EQ(out, std::vector<uint8_t>(3, 0));
    std::vector<uint8_t> short_out(2, 7);
    ambig_cluster_decode(core, std::vector<uint8_t>{1, 1}, s, short_out);
    EXPECT_EQ(short_out, std::vector<uint8_t>(2, 0));
}

// Each check has 1 to 4 entries, possibly repeated. Wild codes sometimes add an ignored entry from
// nq to nq + 2, or empty the check.
CheckLists random_checks(std::mt19937_64& rng, uint32_t nq, uint32_t nc, bool wild) {
    CheckLists checks(nc);
    for (auto& c : checks) {
        const uint32_t w = 1 + rng() % 4;
        for (uint32_t i = 0; i < w; ++i) c.push_back(static_cast<uint32_t>(rng() % nq));
        if (wild && rng() % 5 == 0) c.push_back(nq + static_cast<uint32_t>(rng() % 3));  // ignored entry
        if (wild && rng() % 9 == 0) c.clear();
    }
    return checks;
}

TEST(Decode, MatchesReferenceOnRandomCodes) {
    std::mt19937_64 rng(2024);
    const double thresholds[] = {0.0, 0.5, 2.0, 6.0, kInf};
    // Near 0.5 the prior is a few 1e-6: sweeps then change values by about that much.
    const double rates[] = {0.01, 0.05, 0.2, 0.5, 0.7, kNaN, 0.4999990, 0.4999997};
    const uint64_t maxcs[] = {0, 1, 3, 12};
    int still_invalid = 0;
    for (int t = 0; t < 1500; ++t) {
        // 1 to 12 qubits and 1 to 10 checks, small enough for the reference's exhaustive search.
        const uint32_t nq = 1 + rng() % 12, nc = 1 + rng() % 10;
        const bool wild = rng() % 3 == 0;
        CheckLists checks = random_checks(rng, nq, nc, wild);
        const double thr = thresholds[rng() % 5], p = rates[rng() % 8];
        const uint64_t maxc = maxcs[rng() % 4];
        auto core = make(checks, nq, p, thr, maxc);
        Reference ref{checks, nq, p, thr, maxc};
        AmbigScratch s;  // reused across shots, as a batch does
        for (int shot = 0; shot < 4; ++shot) {
            std::vector<uint8_t> syn(nc);
            // Wild shots sometimes add 2, giving bytes of 2 or 3 whose bit 0 still drives BP.
            for (auto& b : syn) b = rng() % 2 + (wild && rng() % 11 == 0 ? 2 : 0);
            std::vector<uint8_t> out(nq, 0);
            ambig_cluster_decode(core, syn, s, out);
            ASSERT_EQ(out, ref.decode(syn)) << t << "/" << shot;
            const auto bel = ref.beliefs(syn);  // bit for bit, NaN included
            ASSERT_EQ(s.beliefs.size(), bel.size());
            for (size_t q = 0; q < bel.size(); ++q)
                ASSERT_EQ(std::bit_cast<uint64_t>(s.beliefs[q]), std::bit_cast<uint64_t>(bel[q])) << t << "/" << q;
            // Counts shots the decoder leaves unsatisfied. The expectation below requires some.
            still_invalid += !satisfies(checks, nq, out, syn);
        }
    }
    EXPECT_GT(still_invalid, 0);  // unsolvable shots, bytes of 2, member-only GF(2) repairs
}

TEST(Decode, InfiniteThresholdSolvesEverySolvableSyndrome) {
    std::mt19937_64 rng(99);
    for (int t = 0; t < 600; ++t) {
        const uint32_t nq = 1 + rng() % 12, nc = 1 + rng() % 10;
        CheckLists checks = random_checks(rng, nq, nc, false);
        // p is one of 0.01, 0.11, 0.21, 0.31, 0.41. Every qubit with a finite belief is ambiguous.
        auto core = make(checks, nq, 0.01 + 0.1 * (rng() % 5), kInf, 12);
        for (int shot = 0; shot < 5; ++shot) {
            std::vector<uint8_t> syn(nc);
            for (auto& b : syn) b = rng() % 2;
            // gf2_solve is used only to skip syndromes that no correction satisfies.
            if (!gf2_solve(checks, nq, syn)) continue;
            ASSERT_TRUE(satisfies(checks, nq, decode(core, syn), syn)) << t;
        }
    }
}

TEST(Decode, GrowsToLargeClustersAndBackWithOneScratch) {
    // A ring of 40 qubits: one big cluster (GF(2) path at the default size),
    // then small codes through the same scratch and the same thread workspace.
    CheckLists ring;
    // Cycle checks {i, i+1 mod 40}. Forty members exceed max_cluster_size 12, so the repair takes
    // the GF(2) path.
    for (uint32_t i = 0; i < 40; ++i) ring.push_back({i, (i + 1) % 40});
    auto big = make(ring, std::nullopt, 0.05, kInf, 12);
    Reference ref{ring, 40, 0.05, kInf, 12};
    AmbigScratch s;
    std::mt19937_64 rng(1);
    for (int shot = 0; shot < 20; ++shot) {
        std::vector<uint8_t> e(40, 0), syn(40, 0);
        for (auto& b : e) b = rng() % 7 == 0;
        // The syndrome is made from a real error, so every shot is solvable and the output must
        // satisfy every check.
        for (uint32_t i = 0; i < 40; ++i) syn[i] = e[i] ^ e[(i + 1) % 40];
        std::vector<uint8_t> out(40);
        ambig_cluster_decode(big, syn, s, out);
        EXPECT_EQ(out, ref.decode(syn));
        EXPECT_TRUE(satisfies(ring, 40, out, syn));
        // max_cluster_size 0 sends even this two-qubit tie through GF(2), using buffers sized by
        // the 40-qubit shot.
        auto small = make({{0, 1}}, std::nullopt, 0.05, 0.5, 0);
        std::vector<uint8_t> o2(2);
        ambig_cluster_decode(small, std::vector<uint8_t>{1}, s, o2);
        EXPECT_EQ(o2, (std::vector<uint8_t>{1, 0}));
    }
}

}  // namespace
}  // namespace velmor
