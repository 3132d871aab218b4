// The BP-OSD kernel text, built for the processor by the host shim: OSD-0
// explains every syndrome in the span of the check matrix; the Tanner arrays
// and the prior the host derives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "bp/bp_osd.h"
#include "core/generators.h"
#include "core/test_codes.h"
#include "gpu/cuda_bp_osd.h"
#include "gpu/testing/host_kernels.h"

namespace velmor::gpu {
namespace {

using velmor::testing::planar_checks;
using velmor::testing::random_code;
using velmor::testing::repetition_checks;
using velmor::testing::syndrome_of;

// Filler byte placed in buffers past the launched shots. Later checks expect it unchanged.
constexpr unsigned char kSentinel = 0x5A;

// A failed build is reported through EXPECT_TRUE before value() is taken.
BpOsdCore core_of(CheckLists checks, std::optional<uint64_t> n = std::nullopt, double p = 0.05) {
    auto c = build_bposd_decoder(std::move(checks), n, BpMethod::exact, 0, p);
    EXPECT_TRUE(c) << c.error();
    return std::move(c).value();
}

// Host buffers laid out as the engine lays out device memory, `spare` shots of
// sentinel after the launched ones.
struct HostBpLaunch {
    TannerCsr t;
    uint32_t nq, nc, tc, tq, words;
    std::vector<uint8_t> syndromes, corrections, residual;
    std::vector<float> beliefs, mc2q, mq2c;
    std::vector<uint32_t> sorted, osd;

    // Sizes every per-shot buffer for the launched shots plus spare shots, each shot getting one
    // contiguous slice.
    HostBpLaunch(const BpOsdCore& core, const std::vector<std::vector<uint8_t>>& shots, size_t spare)
        : t(tanner_csr(core)) {
        nq = static_cast<uint32_t>(core.n_qubits);
        nc = static_cast<uint32_t>(core.n_checks);
        tc = static_cast<uint32_t>(t.c2q.size());
        tq = static_cast<uint32_t>(t.q2c.size());
        // Each row of the OSD workspace holds nq + 1 bits in 32-bit words. For example, nq 31
        // needs 1 word, and nq 32 needs 2, so the extra bit sits alone in the second word.
        words = (nq + 32) / 32;
        const size_t total = shots.size() + spare;
        // Spare shots carry syndrome 1 everywhere. Each given shot must hold at least nc bytes,
        // because memcpy copies exactly nc.
        syndromes.assign(total * nc, 1);
        for (size_t i = 0; i < shots.size(); ++i) std::memcpy(&syndromes[i * nc], shots[i].data(), nc);
        // The filler values mark memory the kernel must leave alone past the batch;
        // ThreadsPastTheBatchWriteNothing checks them.
        corrections.assign(total * nq, kSentinel);
        residual.assign(total * nc, kSentinel);
        beliefs.assign(total * nq, -3.0f);
        mc2q.assign(total * tc, -3.0f);
        mq2c.assign(total * tq, -3.0f);
        sorted.assign(total * nq, 0xA5A5A5A5u);
        osd.assign(total * nc * words, 0xA5A5A5A5u);
    }

    void run(uint32_t batch, float prior, uint32_t iterations = kBpIterations) {
        // Device addresses are passed as 64-bit integers, so host pointers are cast the same way.
        auto a = [](const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); };
        uint64_t syn = a(syndromes.data()), c2q = a(t.c2q.data()), c2q_off = a(t.c2q_offsets.data()),
                 q2c = a(t.q2c.data()), q2c_off = a(t.q2c_offsets.data()), c2q_pos = a(t.c2q_pos.data()),
                 q2c_pos = a(t.q2c_pos.data()), cor = a(corrections.data()), bel = a(beliefs.data()),
                 m1 = a(mc2q.data()), m2 = a(mq2c.data()), srt = a(sorted.data()), h = a(t.h_col.data()),
                 res = a(residual.data()), ws = a(osd.data());
        uint32_t shots = batch;
        // The kernel reads its arguments by position, so this order must match its parameter list.
        // Each entry points at a local variable, which is why batch is copied into shots.
        void* params[] = {&syn, &c2q, &c2q_off, &q2c, &q2c_off, &c2q_pos, &q2c_pos, &prior, &nq, &nc, &tc,
                          &tq,  &iterations, &cor, &bel, &m1, &m2, &srt, &h, &res, &ws, &shots};
        auto kernel = gpu::testing::find_host_kernel(kBpOsdKernelName);
        ASSERT_NE(kernel, nullptr);
        // Launches ceil(batch / 128) blocks of 128 threads. A batch of 3 gives one block with 125
        // threads beyond the batch.
        kernel({(batch + 127) / 128, 1, 1}, {128, 1, 1}, params);
    }

    std::vector<uint8_t> row(size_t i) const {
        // Shot i's correction is the slice [i * nq, (i + 1) * nq).
        return {corrections.begin() + static_cast<ptrdiff_t>(i * nq),
                corrections.begin() + static_cast<ptrdiff_t>((i + 1) * nq)};
    }
};

std::vector<std::vector<uint8_t>> decode_all(const BpOsdCore& core, const std::vector<std::vector<uint8_t>>& shots,
                                             uint32_t iterations = kBpIterations) {
    // There are no spare shots. The prior comes from bp_llr_prior of the core's error rate.
    HostBpLaunch l(core, shots, 0);
    l.run(static_cast<uint32_t>(shots.size()), bp_llr_prior(core.error_rate), iterations);
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < shots.size(); ++i) out.push_back(l.row(i));
    return out;
}

// Syndromes of random errors of weight 1 to 3, and of every single error.
std::vector<std::vector<uint8_t>> syndromes_in_span(const CheckLists& checks, uint64_t n, std::mt19937_64& rng,
                                                    size_t count) {
    std::vector<std::vector<uint8_t>> out;
    // One syndrome for each single-qubit error comes first.
    for (uint64_t q = 0; q < n; ++q) {
        std::vector<uint8_t> e(n, 0);
        e[q] = 1;
        out.push_back(syndrome_of(checks, e));
    }
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> e(n, 0);
        // Picks are XORed, so repeated picks cancel. A weight-2 draw on one qubit gives the zero
        // error, yet every syndrome is still H times some error.
        for (uint64_t k = 0, w = 1 + rng() % 3; k < w; ++k) e[rng() % n] ^= 1;
        out.push_back(syndrome_of(checks, e));
    }
    return out;
}

TEST(BpOsdKernel, ExplainsEverySyndromeInTheSpan) {
    struct Code {
        const char* name;
        CheckLists checks;
        std::optional<uint64_t> n;
    };
    std::mt19937_64 rng(19);
    std::vector<Code> codes = {
        {"repetition 7", repetition_checks(7), std::nullopt},
        {"planar 5", planar_checks(5), std::nullopt},
        {"triangle", {{0, 1, 2}, {2, 3}, {3, 0, 4}}, std::nullopt},
        // A repeated index cancels in the parity: the matrix must agree with the residual.
        {"repeat in a check", {{0, 0, 1}, {1, 2}}, std::nullopt},
        {"repeat beside others", {{0, 1}, {1, 2, 2}, {2, 3}}, std::nullopt},
        {"repeat three times", {{0, 1, 1, 1}, {1, 2}, {2, 2, 3}}, std::nullopt},
    };
    auto surface = generate_surface_code_checks(3);
    ASSERT_TRUE(surface);
    // The generated qubit count is passed explicitly.
    codes.push_back({"surface 3 (hyperedges)", surface->checks, uint64_t{surface->n_qubits}});
    auto qldpc = generate_biconnected_qldpc_checks(48, 4);
    ASSERT_TRUE(qldpc) << qldpc.error();
    codes.push_back({"qLDPC", qldpc->checks, uint64_t{qldpc->n_qubits}});
    // Rows of 1, 2 and 3 words, and the augmented bit alone in its word.
    for (uint32_t nq : {31u, 32u, 33u, 63u, 64u, 65u}) {
        CheckLists c = random_code(rng, 24, nq, 4);  // repeated indices included
        for (auto& check : c)
            for (auto& q : check) q %= nq;
        codes.push_back({"random", c, nq});
    }
    for (const Code& code : codes) {
        SCOPED_TRACE(code.name);
        const BpOsdCore core = core_of(code.checks, code.n);
        SCOPED_TRACE("n_qubits " + std::to_string(core.n_qubits));
        const auto shots = syndromes_in_span(code.checks, core.n_qubits, rng, 60);
        const auto got = decode_all(core, shots);
        for (size_t i = 0; i < shots.size(); ++i) {
            std::vector<uint8_t> want(shots[i].size());
            // Only the low bit of each syndrome byte is expected back.
            for (size_t c = 0; c < want.size(); ++c) want[c] = shots[i][c] & 1;
            // The correction must reproduce the syndrome under the check lists' own parity, in
            // which repeated indices cancel.
            ASSERT_EQ(syndrome_of(code.checks, got[i]), want) << "shot " << i;
            for (uint8_t b : got[i]) ASSERT_LE(b, 1);
        }
    }
}

// OSD-0 with pivots in qubit order on the syndrome itself, written plainly.
std::vector<uint8_t> osd0_in_qubit_order(const CheckLists& checks, uint64_t n, const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> rows(checks.size(), std::vector<uint8_t>(n + 1, 0));
    for (size_t c = 0; c < checks.size(); ++c) {
        // The row is built with XOR so that an index repeated an even number of times cancels. The
        // augmented column n holds the syndrome bit.
        for (uint32_t q : checks[c]) rows[c][q] ^= 1;
        rows[c][n] = s[c] & 1;
    }
    size_t pivot = 0;
    std::vector<uint64_t> pivot_col;
    // Gauss-Jordan elimination over GF(2), taking pivot columns in ascending qubit order and
    // skipping columns with no remaining 1.
    for (uint64_t q = 0; q < n && pivot < rows.size(); ++q) {
        size_t r = pivot;
        while (r < rows.size() && !rows[r][q]) ++r;
        if (r == rows.size()) continue;
        std::swap(rows[r], rows[pivot]);
        // Clears column q from every other row, above and below, so that each pivot row ends up
        // depending on a single pivot qubit.
        for (size_t o = 0; o < rows.size(); ++o)
            if (o != pivot && rows[o][q])
                for (uint64_t x = 0; x <= n; ++x) rows[o][x] ^= rows[pivot][x];
        pivot_col.push_back(q);
        ++pivot;
    }
    std::vector<uint8_t> e(n, 0);
    // Each pivot qubit takes its row's augmented bit, and every other qubit stays 0. A syndrome
    // outside the span still yields this vector.
    for (size_t r = 0; r < pivot; ++r)
        if (rows[r][n]) e[pivot_col[r]] ^= 1;
    return e;
}

TEST(BpOsdKernel, WithoutIterationsItIsOsd0InQubitOrder) {
    std::mt19937_64 rng(4);
    for (int k = 0; k < 20; ++k) {
        CheckLists checks = random_code(rng, 10, 40, 4);
        const BpOsdCore core = core_of(checks);
        std::vector<std::vector<uint8_t>> shots;
        // These syndromes need not lie in the span; the kernel must still match the reference bit
        // for bit.
        for (int i = 0; i < 30; ++i) shots.push_back(velmor::testing::random_syndrome(rng, core.n_checks, 40));
        // Zero iterations run no belief propagation, so the result must be OSD-0 alone in qubit
        // order.
        const auto got = decode_all(core, shots, 0);
        for (size_t i = 0; i < shots.size(); ++i)
            ASSERT_EQ(got[i], osd0_in_qubit_order(checks, core.n_qubits, shots[i])) << "code " << k << " shot " << i;
    }
}

TEST(BpOsdKernel, ZeroSyndromeAndDegreeOneChecks) {
    // Check 0 covers qubit 0 alone, giving a degree-one check.
    const BpOsdCore core = core_of({{0}, {0, 1}, {1, 2}});
    HostBpLaunch l(core, {{0, 0, 0}, {1, 0, 0}}, 0);
    // A single iteration is enough to set the degree-one messages checked below.
    l.run(2, bp_llr_prior(0.05), 1);
    EXPECT_EQ(l.row(0), (std::vector<uint8_t>{0, 0, 0}));
    // Check 0 has one qubit: its message is the sign of its syndrome bit times 1e20.
    EXPECT_EQ(l.mc2q[0], 1e20f);
    // Each shot's check-to-qubit messages start tc entries after the previous shot's. Shot 1's
    // first syndrome bit is 1, so its message is negative.
    EXPECT_EQ(l.mc2q[l.tc + 0], -1e20f);
    EXPECT_EQ(syndrome_of(core.check_to_qubits, l.row(1)), (std::vector<uint8_t>{1, 0, 0}));
}

TEST(BpOsdKernel, ThreadsPastTheBatchWriteNothing) {
    const BpOsdCore core = core_of(planar_checks(3));
    std::mt19937_64 rng(2);
    std::vector<std::vector<uint8_t>> shots;
    for (int i = 0; i < 3; ++i) shots.push_back(velmor::testing::random_syndrome(rng, core.n_checks));
    // Two spare shots follow the three launched ones.
    HostBpLaunch l(core, shots, 2);
    l.run(3, bp_llr_prior(0.05));
    const size_t nq = l.nq, nc = l.nc;
    // Every slot from shot 3 onward in each buffer must still hold its filler.
    for (size_t i = 3 * nq; i < l.corrections.size(); ++i) ASSERT_EQ(l.corrections[i], kSentinel);
    for (size_t i = 3 * nc; i < l.residual.size(); ++i) ASSERT_EQ(l.residual[i], kSentinel);
    for (size_t i = 3 * nq; i < l.beliefs.size(); ++i) ASSERT_EQ(l.beliefs[i], -3.0f);
    for (size_t i = 3 * nq; i < l.sorted.size(); ++i) ASSERT_EQ(l.sorted[i], 0xA5A5A5A5u);
    for (size_t i = 3 * l.tc; i < l.mc2q.size(); ++i) ASSERT_EQ(l.mc2q[i], -3.0f);
    for (size_t i = 3 * l.tq; i < l.mq2c.size(); ++i) ASSERT_EQ(l.mq2c[i], -3.0f);
    for (size_t i = 3 * nc * l.words; i < l.osd.size(); ++i) ASSERT_EQ(l.osd[i], 0xA5A5A5A5u);
}

// The arrays as the kernel's contract derives them, written independently.
TannerCsr derive(const CheckLists& checks, uint64_t n) {
    TannerCsr t;
    // For each qubit, its checks in ascending order. A check that lists the qubit twice appears
    // twice.
    std::vector<std::vector<uint32_t>> per_qubit(n);
    for (uint32_t c = 0; c < checks.size(); ++c)
        for (uint32_t q : checks[c]) per_qubit[q].push_back(c);
    t.q2c_offsets.push_back(0);
    for (const auto& l : per_qubit) {
        t.q2c.insert(t.q2c.end(), l.begin(), l.end());
        t.q2c_offsets.push_back(static_cast<uint32_t>(t.q2c.size()));
    }
    t.c2q_offsets.push_back(0);
    for (const auto& c : checks) {
        t.c2q.insert(t.c2q.end(), c.begin(), c.end());
        t.c2q_offsets.push_back(static_cast<uint32_t>(t.c2q.size()));
    }
    // H entries are toggled by XOR, so even repeats leave 0 and odd repeats leave 1.
    t.h_col.assign(checks.size() * n, 0);
    t.c2q_pos.assign(t.c2q.size(), 0);
    t.q2c_pos.assign(t.q2c.size(), 0);
    std::vector<uint32_t> counter(n, 0);
    for (uint32_t c = 0; c < checks.size(); ++c)
        for (uint32_t j = 0; j < checks[c].size(); ++j) {
            const uint32_t q = checks[c][j];
            t.h_col[c * n + q] ^= 1;
            // slot is this entry's position in qubit q's list. c2q_pos maps the check entry to
            // that slot, and q2c_pos maps back to position j in the check. For {{0,1},{1,2}},
            // entry j = 0 of check 1 (qubit 1) gets slot 1: c2q_pos[2] = 1 and q2c_pos[2] = 0.
            const uint32_t slot = counter[q]++;
            t.c2q_pos[t.c2q_offsets[c] + j] = slot;
            t.q2c_pos[t.q2c_offsets[q] + slot] = j;
        }
    return t;
}

TEST(TannerCsr, MatchesTheContractOnRepeatsHyperedgesAndIdleQubits) {
    std::mt19937_64 rng(77);
    std::vector<std::pair<CheckLists, std::optional<uint64_t>>> codes = {
        {{{0, 1}, {1, 2}}, std::nullopt},
        {{{2, 2, 0}, {0, 1, 2}, {4}}, 7},  // a repeated index, qubits 3, 5 and 6 in no check
        {{{1, 1, 1, 0}, {0, 0}}, std::nullopt},  // odd and even repeats
    };
    // Random codes with up to 12 checks and indices up to 30.
    for (int k = 0; k < 20; ++k) codes.push_back({random_code(rng, 12, 30, 5), std::nullopt});
    for (const auto& [checks, n] : codes) {
        const BpOsdCore core = core_of(checks, n);
        // The kernel-facing arrays must equal the independent derivation, including repeats and
        // qubits in no check.
        const TannerCsr got = tanner_csr(core), want = derive(checks, core.n_qubits);
        EXPECT_EQ(got.c2q, want.c2q);
        EXPECT_EQ(got.c2q_offsets, want.c2q_offsets);
        EXPECT_EQ(got.q2c, want.q2c);
        EXPECT_EQ(got.q2c_offsets, want.q2c_offsets);
        EXPECT_EQ(got.c2q_pos, want.c2q_pos);
        EXPECT_EQ(got.q2c_pos, want.q2c_pos);
        EXPECT_EQ(got.h_col, want.h_col);
    }
}

TEST(LlrPrior, Table) {
    EXPECT_EQ(bp_llr_prior(0.5), 0.0f);
    EXPECT_NEAR(bp_llr_prior(0.0), 23.0258509f, 1e-4);   // clamped to 1e-10
    EXPECT_NEAR(bp_llr_prior(-1.0), 23.0258509f, 1e-4);
    // Each finite value equals log((1 - p) / p): p 0.1 gives log 9, p 0.25 gives log 3, and p 0.5
    // gives 0.
    EXPECT_NEAR(bp_llr_prior(0.1), std::log(9.0f), 1e-6);
    EXPECT_NEAR(bp_llr_prior(NAN), std::log(9.0f), 1e-6);  // not finite: 0.1
    EXPECT_NEAR(bp_llr_prior(INFINITY), std::log(9.0f), 1e-6);
    EXPECT_EQ(bp_llr_prior(1.0), -INFINITY);  // 0.9999999999 rounds to 1 in single precision
    EXPECT_EQ(bp_llr_prior(0.25), std::log(3.0f));
}

TEST(BpOsdSizes, KernelLimitsBeforeAnyLargeAllocation) {
    // Index 4294967295 needs 2^32 qubits and fails. Counts up to 2^32 - 1, whether from an index
    // or from n, pass.
    const uint64_t big = uint64_t{1} << 32;
    const std::tuple<CheckLists, std::optional<uint64_t>, const char*> cases[] = {
        {{{0, 4294967295u}}, std::nullopt, "CUDA qubit count exceeds u32 kernel limit"},
        {{{0, 1}}, big, "CUDA qubit count exceeds u32 kernel limit"},
        {{{0, 1}}, big - 1, nullptr},
        {{{0, 4294967294u}}, std::nullopt, nullptr},
    };
    for (const auto& [checks, n, want] : cases) {
        // The limit is checked from the check lists and n alone, before any per-qubit buffer
        // exists.
        auto s = check_cuda_bposd_sizes(checks, n);
        if (want) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), want);
        } else {
            EXPECT_TRUE(s) << s.error();
        }
    }
}

}  // namespace
}  // namespace velmor::gpu
