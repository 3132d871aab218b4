/*
 * Exercises the cascade with GoogleTest on repetition, planar and generated surface codes. Helpers
 * build syndromes with defects at chosen checks, snapshot the four counters, and sample seeded
 * random flips into concatenated syndrome rows. The cases cover the acceptance limit, the
 * acceptance test and its buffers, and both builders. They also cover counter accounting for
 * single shots and batches, thrown preconditions, batch rows matching single decodes under 1 and 8
 * threads, and a latency budget reaching only BP-OSD.
 */
#include "composite/cascade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include <tbb/task_arena.h>

#include "core/generators.h"
#include "core/test_codes.h"

namespace velmor {
namespace {

using testing::planar_checks;
using testing::repetition_checks;
using testing::syndrome_of;

// `value` lets a test place bytes other than 1, which the pre-filter does not count as defects.
std::vector<uint8_t> defects_at(size_t n_checks, std::initializer_list<size_t> at, uint8_t value = 1) {
    std::vector<uint8_t> s(n_checks, 0);
    for (size_t i : at) s[i] = value;
    return s;
}

std::vector<uint8_t> with_byte(std::vector<uint8_t> s, size_t at, uint8_t value) {
    s[at] = value;
    return s;
}

// Counts only bytes equal to 1, the same way the cascade weighs a correction.
uint64_t weight(const std::vector<uint8_t>& c) { return static_cast<uint64_t>(std::count(c.begin(), c.end(), 1)); }

struct Counts {
    uint64_t hits, escalations, prefilter_ns, escalation_ns;
};
// A snapshot, so a test can compare counters before and after a call.
Counts counts(const HybridCascadeCore& c) {
    return {c.prefilter_hits.load(), c.escalations.load(), c.prefilter_ns.load(), c.escalation_ns.load()};
}

// Independent flips on `n` qubits with probability p; the syndromes of
// `shots` of them, row after row.
std::vector<uint8_t> sample_rows(const CheckLists& checks, uint64_t n, double p, size_t shots, uint64_t seed) {
    // Seeded, so every run draws the same rows. syndrome_of turns each flip pattern into n_checks
    // bytes appended to rows.
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution flip(p);
    std::vector<uint8_t> rows;
    for (size_t s = 0; s < shots; ++s) {
        std::vector<uint8_t> e(n);
        for (auto& b : e) b = flip(rng);
        auto syn = syndrome_of(checks, e);
        rows.insert(rows.end(), syn.begin(), syn.end());
    }
    return rows;
}

TEST(CascadeAcceptLimit, FollowsTheDefectCount) {
    // Covers both sides of the cutoff at 5: 3 defects give 9. It also checks that UINT64_MAX
    // defects saturate instead of wrapping.
    const std::pair<uint64_t, uint64_t> table[] = {{0, 4}, {1, 4}, {2, 6}, {3, 9}, {4, 12}, {100, 300},
                                                   {UINT64_MAX, UINT64_MAX}};
    for (auto [d, limit] : table) EXPECT_EQ(cascade_accept_limit(d), limit) << d;
}

// The acceptance test on repetition codes, where union-find's correction of
// isolated defects is the shortest path (to the boundary or between them).
TEST(CascadePrefilter, AcceptanceTable) {
    struct Case {
        uint32_t distance;
        std::vector<uint8_t> syndrome;
        std::optional<uint64_t> max_accept;
        bool accepted;
        uint64_t weight;  // of the union-find correction left in the buffer
    };
    // Each distance-d repetition code here has d - 1 checks, hence 8 checks for distance 9 and 29
    // for distance 30.
    const Case cases[] = {
        {9, defects_at(8, {3}), std::nullopt, true, 4},             // one defect, weight 4: the limit
        {11, defects_at(10, {4}), std::nullopt, false, 5},          // one defect, weight 5
        {30, defects_at(29, {10, 16}), std::nullopt, true, 6},      // two defects: limit 6
        {30, defects_at(29, {10, 17}), std::nullopt, false, 7},
        {9, defects_at(8, {0}), uint64_t{0}, false, 1},             // max 0 declines any defect
        {30, defects_at(29, {9, 19}), uint64_t{1000}, true, 10},    // large max: any faithful one
        {9, defects_at(8, {3}, 2), std::nullopt, true, 0},          // no byte equal to 1: zeros
        {9, defects_at(8, {3}, 3), std::nullopt, true, 0},
        {9, with_byte(defects_at(8, {3}), 5, 3), std::nullopt, false, 2},  // 3 decodes as a defect, never faithful
    };
    for (const Case& c : cases) {
        auto core = build_cascade_decoder(repetition_checks(c.distance), std::nullopt, std::nullopt, c.max_accept);
        ASSERT_TRUE(core->prefilter);
        // The correction starts as all 7s, so the expected weights also show that the buffer is
        // zeroed before union-find writes into it.
        std::vector<uint8_t> correction(core->n_qubits, 7), checks(core->n_checks);
        UfScratch scratch;
        EXPECT_EQ(cascade_prefilter(*core, c.syndrome, scratch, correction, checks), c.accepted) << c.distance;
        EXPECT_EQ(weight(correction), c.weight) << c.distance;
        // Faithfulness is rechecked against the check lists themselves, not the graph edges the
        // pre-filter used.
        if (c.accepted && c.weight > 0) {
            EXPECT_EQ(syndrome_of(repetition_checks(c.distance), correction), c.syndrome);
        }
    }
}

TEST(CascadePrefilter, AcceptedCorrectionsReproduceTheirSyndrome) {
    const CheckLists checks = planar_checks(7);
    auto core = build_cascade_decoder(checks, std::nullopt, std::nullopt, std::nullopt);
    const auto rows = sample_rows(checks, core->n_qubits, 0.03, 400, 11);
    std::vector<uint8_t> correction(core->n_qubits), parity(core->n_checks);
    UfScratch scratch;
    size_t accepted = 0;
    for (size_t s = 0; s < 400; ++s) {
        std::span<const uint8_t> syn(rows.data() + s * core->n_checks, core->n_checks);
        // Declined shots are skipped; only accepted corrections must reproduce their syndrome.
        if (!cascade_prefilter(*core, syn, scratch, correction, parity)) continue;
        ++accepted;
        EXPECT_EQ(syndrome_of(checks, correction), std::vector<uint8_t>(syn.begin(), syn.end())) << s;
    }
    EXPECT_GT(accepted, 100u);
}

TEST(CascadePrefilter, ACodeWithAHyperedgeHasNone) {
    auto surface = generate_surface_code_checks(3);
    ASSERT_TRUE(surface);
    auto core = build_cascade_decoder(surface->checks, surface->n_qubits, std::nullopt, std::nullopt);
    // Under the Reject policy the generated surface code leaves no pre-filter, yet blossom still
    // builds the core.
    EXPECT_FALSE(core->prefilter);
    std::vector<uint8_t> correction(core->n_qubits, 7), checks(core->n_checks);
    UfScratch scratch;
    EXPECT_FALSE(cascade_prefilter(*core, defects_at(core->n_checks, {0, 1}), scratch, correction, checks));
    EXPECT_EQ(correction, std::vector<uint8_t>(core->n_qubits, 7));  // untouched

    const auto before = counts(*core);
    const auto rows = sample_rows(surface->checks, core->n_qubits, 0.1, 50, 3);
    uint64_t non_trivial = 0;
    for (size_t s = 0; s < 50; ++s) {
        std::span<const uint8_t> syn(rows.data() + s * core->n_checks, core->n_checks);
        // Without a pre-filter, every non-trivial shot escalates and trivial ones count nothing.
        // So escalations must grow by exactly the non-trivial count.
        non_trivial += std::any_of(syn.begin(), syn.end(), [](uint8_t b) { return b; });
        cascade_decode(*core, syn);
    }
    EXPECT_EQ(core->escalations.load(), before.escalations + non_trivial);
    EXPECT_EQ(core->prefilter_hits.load(), 0u);
}

TEST(CascadeBuild, WeightsTheWayTheGraphTakesThem) {
    const CheckLists checks = repetition_checks(6);
    // One weight per qubit: a weighted pre-filter.
    auto weighted = build_cascade_decoder(checks, std::nullopt, std::vector<double>(6, 0.5), std::nullopt);
    ASSERT_TRUE(weighted->prefilter);
    EXPECT_TRUE(weighted->prefilter->is_weighted());
    // A length the weighting refuses leaves the cascade without a pre-filter;
    // blossom still pads the weights.
    auto refused = build_cascade_decoder(checks, std::nullopt, std::vector<double>(3, 0.5), std::nullopt);
    EXPECT_FALSE(refused->prefilter);
    // Sizes come from the blossom decoder: 6 qubits and 5 checks for distance 6.
    EXPECT_EQ(refused->n_qubits, 6u);
    EXPECT_EQ(refused->n_checks, 5u);

    // Empty check lists make the BP-OSD build fail, and the failure is returned as an error rather
    // than thrown.
    auto failed = build_cascade_bposd_decoder({}, std::nullopt, std::nullopt, 0.01);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "check_to_qubits must be non-empty");
    // An explicit n_qubits of 10 wins over the 6 qubits the checks use. The core reports it
    // because its sizes come from BP-OSD.
    auto bposd = build_cascade_bposd_decoder(checks, 10, std::nullopt, 0.01);
    ASSERT_TRUE(bposd);
    EXPECT_FALSE((*bposd)->escalates_to_blossom());
    EXPECT_EQ((*bposd)->n_qubits, 10u);
}

TEST(CascadeDecode, CountersFollowEachShot) {
    auto core = build_cascade_decoder(repetition_checks(11), std::nullopt, std::nullopt, std::nullopt);
    const auto zero = counts(*core);
    // A trivial shot on 10 checks returns 11 zeros and changes no counter, timing included.
    EXPECT_EQ(cascade_decode(*core, defects_at(10, {})), std::vector<uint8_t>(11, 0));
    const auto after_trivial = counts(*core);
    EXPECT_EQ(after_trivial.hits, 0u);
    EXPECT_EQ(after_trivial.escalations, 0u);
    EXPECT_EQ(after_trivial.prefilter_ns, zero.prefilter_ns);

    // A defect at check 0 gives a union-find correction of weight 1, within the limit 4, so no
    // escalation time accrues.
    const auto accepted = cascade_decode(*core, defects_at(10, {0}));
    EXPECT_EQ(weight(accepted), 1u);
    EXPECT_EQ(core->prefilter_hits.load(), 1u);
    EXPECT_EQ(core->escalations.load(), 0u);
    EXPECT_EQ(core->escalation_ns.load(), 0u);

    const auto escalated = cascade_decode(*core, defects_at(10, {4}));  // union-find weight 5 > 4
    EXPECT_EQ(syndrome_of(repetition_checks(11), escalated), defects_at(10, {4}));
    EXPECT_EQ(core->prefilter_hits.load(), 1u);
    EXPECT_EQ(core->escalations.load(), 1u);
    // One hit and one escalation give a hit rate of exactly 0.5.
    EXPECT_DOUBLE_EQ(cascade_prefilter_hit_rate(*core), 0.5);
}

TEST(CascadeDecode, PreconditionsThrowBeforeCounting) {
    auto core = build_cascade_decoder(repetition_checks(5), std::nullopt, std::nullopt, std::nullopt);
    // Distance 5 gives 4 checks, so syndromes of 3 and of 5 bytes both fail the exact-length
    // check.
    EXPECT_THROW(cascade_decode(*core, defects_at(3, {0})), std::invalid_argument);
    EXPECT_THROW(cascade_decode_timed(*core, defects_at(5, {0}), 1.0), std::invalid_argument);
    const std::vector<uint8_t> short_rows(7, 1);
    // 7 bytes for 2 shots of 4 checks is one short of 8.
    EXPECT_THROW(cascade_decode_batch_par(*core, short_rows, 2), std::invalid_argument);
    std::vector<uint8_t> out(9);
    // The syndromes are exactly 8 bytes, but out has 9 bytes instead of 2 × 5 = 10.
    EXPECT_THROW(cascade_decode_batch_into(*core, std::vector<uint8_t>(8, 0), 2, out), std::invalid_argument);
    // Every throw came before any counter moved, so the hit rate below is still 0.0.
    EXPECT_EQ(core->prefilter_hits.load() + core->escalations.load() + core->prefilter_ns.load(), 0u);
    EXPECT_DOUBLE_EQ(cascade_prefilter_hit_rate(*core), 0.0);
}

// 3 trivial, 5 accepted and `declined` declined shots on a repetition code.
std::vector<uint8_t> mixed_batch(size_t declined) {
    std::vector<uint8_t> rows;
    auto add = [&](std::vector<uint8_t> s) { rows.insert(rows.end(), s.begin(), s.end()); };
    for (int i = 0; i < 3; ++i) add(defects_at(10, {}));
    // These five single defects are the shots expected to be accepted, giving the 5 hits the test
    // checks.
    for (size_t k : {0, 1, 8, 9, 2}) add(defects_at(10, {k}));
    // Defects at checks 4 and 5 lie mid-code, where union-find's correction weighs 5 against the
    // limit 4, so both are declined.
    for (size_t i = 0; i < declined; ++i) add(defects_at(10, {i % 2 ? 4u : 5u}));
    return rows;
}

TEST(CascadeBatch, AccountingOfBothEscalationPaths) {
    // With 2 declined shots the escalation runs sequentially; with 4 it runs in the pool, the
    // threshold used by cascade_decode_batch_into.
    for (size_t declined : {2u, 4u}) {
        auto core = build_cascade_decoder(repetition_checks(11), std::nullopt, std::nullopt, std::nullopt);
        const auto rows = mixed_batch(declined);
        const size_t shots = rows.size() / 10;
        const auto out = cascade_decode_batch_par(*core, rows, shots);
        EXPECT_EQ(core->prefilter_hits.load(), 5u);
        EXPECT_EQ(core->escalations.load(), declined);
        // Rows equal single decodes (on a core of their own, counters apart).
        auto single = build_cascade_decoder(repetition_checks(11), std::nullopt, std::nullopt, std::nullopt);
        for (size_t s = 0; s < shots; ++s)
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + s * 11, out.begin() + (s + 1) * 11),
                      cascade_decode(*single, std::span(rows).subspan(s * 10, 10)))
                << declined << " " << s;
        EXPECT_EQ(single->prefilter_hits.load(), 5u);
        EXPECT_EQ(single->escalations.load(), declined);
    }
}

TEST(CascadeBatch, EmptyAndAllTrivialBatches) {
    auto core = build_cascade_decoder(repetition_checks(5), std::nullopt, std::nullopt, std::nullopt);
    // An empty batch returns before phase 2, so even escalation_ns stays zero.
    EXPECT_TRUE(cascade_decode_batch_par(*core, {}, 0).empty());
    EXPECT_EQ(core->prefilter_ns.load() + core->escalation_ns.load() + core->prefilter_hits.load() +
                  core->escalations.load(),
              0u);
    // Ten all-zero shots of 4 checks give 50 zero bytes and no hits or escalations.
    const auto out = cascade_decode_batch_par(*core, std::vector<uint8_t>(40, 0), 10);
    EXPECT_EQ(out, std::vector<uint8_t>(50, 0));
    EXPECT_EQ(core->prefilter_hits.load(), 0u);
    EXPECT_EQ(core->escalations.load(), 0u);
}

// Batch rows equal per-shot decodes for both escalations, under 1 and 8
// threads, with noise low enough for the sequential escalation path and high
// enough for the parallel one.
TEST(CascadeBatch, RowsEqualSingleDecodesUnderAnyThreadCount) {
    const CheckLists checks = planar_checks(7);
    for (bool bposd : {false, true}) {
        // (p, shots, acceptance limit): few declined shots, then many.
        for (auto [p, shots, limit] : {std::tuple{0.002, 40, uint64_t{6}}, std::tuple{0.04, 300, uint64_t{1}}}) {
            for (int threads : {1, 8}) {
                auto core = bposd ? std::move(build_cascade_bposd_decoder(checks, std::nullopt, limit, p).value())
                                  : build_cascade_decoder(checks, std::nullopt, std::nullopt, limit);
                const uint64_t n_checks = core->n_checks, n_qubits = core->n_qubits;
                const auto rows = sample_rows(checks, n_qubits, p, shots, 7 + shots);
                std::vector<uint8_t> out;
                // The arena caps the pool at `threads` workers for the batch decode.
                tbb::task_arena arena(threads);
                arena.execute([&] { out = cascade_decode_batch_par(*core, rows, shots); });
                // Read right after the batch, before the single decodes below add their own
                // escalations.
                const uint64_t declined = core->escalations.load();
                if (p < 0.01) {
                    EXPECT_LT(declined, 4u);
                } else {
                    EXPECT_GE(declined, 4u);
                }
                for (int s = 0; s < shots; ++s) {
                    std::span<const uint8_t> syn(rows.data() + s * n_checks, n_checks);
                    const std::vector<uint8_t> row(out.begin() + s * n_qubits, out.begin() + (s + 1) * n_qubits);
                    ASSERT_EQ(row, cascade_decode(*core, syn)) << bposd << " " << p << " " << threads << " " << s;
                    // Both escalations promise a correction that explains the syndrome.
                    EXPECT_EQ(syndrome_of(checks, row), std::vector<uint8_t>(syn.begin(), syn.end()));
                }
                // The doubling shows that the single decodes declined as many shots as the batch
                // did.
                EXPECT_EQ(core->escalations.load(), 2 * declined);
            }
        }
    }
}

TEST(CascadeTimed, BudgetReachesOnlyBpOsd) {
    const CheckLists checks = planar_checks(5);
    const size_t shots = 60;
    // A maximum of 0 declines every shot with a defect, so every non-trivial shot reaches blossom.
    auto blossom = build_cascade_decoder(checks, std::nullopt, std::nullopt, uint64_t{0});  // escalate all
    const auto rows = sample_rows(checks, blossom->n_qubits, 0.08, shots, 5);
    const auto untimed = cascade_decode_batch_par(*blossom, rows, shots);
    // Zero, tiny, NaN and infinite budgets all leave the blossom results unchanged.
    for (double budget : {0.0, 1e-9, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(cascade_decode_batch_timed(*blossom, rows, shots, budget), untimed) << budget;

    auto bposd = std::move(build_cascade_bposd_decoder(checks, std::nullopt, uint64_t{0}, 0.08).value());
    const auto& inner = std::get<BpOsdCore>(bposd->escalation);
    const size_t n_checks = bposd->n_checks, n_qubits = bposd->n_qubits;
    // Compares a budget of 0 with an effectively unlimited 1e12 ms, on a BP-OSD core that also
    // escalates every non-trivial shot.
    const auto no_sweeps = cascade_decode_batch_timed(*bposd, rows, shots, 0.0);
    const auto all_sweeps = cascade_decode_batch_timed(*bposd, rows, shots, 1e12);
    size_t differ = 0;
    for (size_t s = 0; s < shots; ++s) {
        std::span<const uint8_t> syn(rows.data() + s * n_checks, n_checks);
        const std::vector<uint8_t> stopped(no_sweeps.begin() + s * n_qubits, no_sweeps.begin() + (s + 1) * n_qubits);
        const std::vector<uint8_t> full(all_sweeps.begin() + s * n_qubits, all_sweeps.begin() + (s + 1) * n_qubits);
        // Trivial shots never reach BP-OSD, so only the others are compared.
        if (std::all_of(syn.begin(), syn.end(), [](uint8_t b) { return b == 0; })) continue;
        // A budget of 0 stops belief propagation before its first sweep.
        EXPECT_EQ(stopped, bposd_decode_timed(inner, syn, 0.0)) << s;
        EXPECT_EQ(cascade_decode_timed(*bposd, syn, 0.0), stopped) << s;
        EXPECT_EQ(full, bposd_decode(inner, syn)) << s;
        differ += stopped != full;
    }
    EXPECT_GT(differ, 0u);  // the budget did stop escalations
}

}  // namespace
}  // namespace velmor
