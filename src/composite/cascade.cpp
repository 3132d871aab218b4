/*
 * Decodes syndromes with a union-find pre-filter, and hands each shot the pre-filter declines to
 * an escalation decoder, either blossom or BP-OSD. The two builders put a core on the heap through
 * assemble, which takes n_qubits and n_checks from the built escalation decoder. A single shot
 * goes through decode_one in this order: length check, trivial-shot shortcut, cascade_prefilter,
 * then escalate_into when the shot is declined. A batch runs in two pooled phases: phase 1
 * pre-filters every shot and gathers declined indices under a mutex, and phase 2 escalates those
 * with a cloned decoder per task. Apart from the four atomic counters, decoding only reads the
 * core.
 */
#include "composite/cascade.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/checked.h"
#include "common/parallel.h"
#include "core/decoder.h"

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;

// A count at or below zero yields 0, so the cast to unsigned never wraps.
uint64_t elapsed_ns(Clock::time_point start) {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// Any nonzero byte makes a syndrome non-trivial, not only a 1. A shot whose only nonzero bytes are
// 2 still reaches cascade_prefilter, which counts no defect there and accepts all zeros.
bool is_trivial(std::span<const uint8_t> syndrome) {
    return std::all_of(syndrome.begin(), syndrome.end(), [](uint8_t b) { return b == 0; });
}

// Only bytes exactly equal to 1 count, so a syndrome byte of 2 or 3 adds nothing here.
uint64_t count_ones(std::span<const uint8_t> bytes) {
    return static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), uint8_t{1}));
}

// The escalation decode of one shot into `row` (n_qubits bytes).  `budget`
// reaches only BP-OSD.
void escalate_into(const CascadeEscalation& escalation, std::span<const uint8_t> syndrome,
                   std::optional<double> budget, std::span<uint8_t> row) {
    // Blossom takes no budget. The copy is bounded by the row, so a longer result cannot write
    // past its n_qubits bytes.
    if (const auto* blossom = std::get_if<BlossomDecoder>(&escalation)) {
        const auto c = blossom_decode(*blossom, blossom->graph, syndrome);
        std::copy_n(c.begin(), std::min(c.size(), row.size()), row.begin());
        return;
    }
    const auto& bposd = std::get<BpOsdCore>(escalation);
    // With a budget the timed BP-OSD form runs, otherwise the plain one.
    const auto c = budget ? bposd_decode_timed(bposd, syndrome, *budget) : bposd_decode(bposd, syndrome);
    std::copy_n(c.begin(), std::min(c.size(), row.size()), row.begin());
}

// Returns an independent decoder of whichever alternative the core holds. Phase 2 of a batch
// decodes with these copies rather than with the core's own escalation.
CascadeEscalation clone_escalation(const CascadeEscalation& escalation) {
    if (const auto* blossom = std::get_if<BlossomDecoder>(&escalation)) return clone_blossom_decoder(*blossom);
    return clone_bposd_decoder(std::get<BpOsdCore>(escalation));
}

// An exact length match is required. Callers run this before touching any counter, so a wrong
// length throws with the counters unchanged.
void require_syndrome(const HybridCascadeCore& core, std::span<const uint8_t> syndrome) {
    if (syndrome.size() != core.n_checks)
        throw std::invalid_argument("Syndrome length " + std::to_string(syndrome.size()) + " != n_checks " +
                                    std::to_string(core.n_checks));
}

std::vector<uint8_t> decode_one(const HybridCascadeCore& core, std::span<const uint8_t> syndrome,
                                std::optional<double> budget) {
    require_syndrome(core, syndrome);
    // Zero-filled from the start, so a trivial shot can return n_qubits zeros directly.
    std::vector<uint8_t> correction = zeroed_bytes(core.n_qubits);
    // A trivial shot returns before any timing, so it changes no counter.
    if (is_trivial(syndrome)) return correction;
    std::vector<uint8_t> checks = zeroed_bytes(core.n_checks);
    const auto t0 = Clock::now();
    ThreadUfScratch scratch;
    const bool accepted = cascade_prefilter(core, syndrome, *scratch, correction, checks);
    // Pre-filter time is added whether the shot is accepted or declined. This includes a core
    // without a pre-filter, where the call returns false at once.
    core.prefilter_ns.add(elapsed_ns(t0));
    if (accepted) {
        core.prefilter_hits.add(1);
        return correction;
    }
    // The escalation is counted before it runs, and its time goes to escalation_ns, apart from the
    // pre-filter time.
    core.escalations.add(1);
    const auto t1 = Clock::now();
    // A declined pre-filter may have left union-find bytes in correction; escalate_into overwrites
    // them with the escalation's result.
    escalate_into(core.escalation, syndrome, budget, correction);
    core.escalation_ns.add(elapsed_ns(t1));
    return correction;
}

// The record around a built escalation decoder, whose sizes it takes.
template <class Escalation>
std::unique_ptr<HybridCascadeCore> assemble(std::optional<DecodingGraph> prefilter, Escalation&& escalation,
                                            std::optional<uint64_t> max_accept_weight) {
    auto core = std::make_unique<HybridCascadeCore>();
    core->max_accept_weight = max_accept_weight;
    core->prefilter = std::move(prefilter);
    // Sizes are read from the emplaced decoder, because the `escalation` argument has been moved
    // from by then.
    const auto& e = core->escalation.emplace<Escalation>(std::move(escalation));
    core->n_qubits = e.n_qubits;
    core->n_checks = e.n_checks;
    return core;
}

std::vector<uint8_t> decode_batch_new(const HybridCascadeCore& core, std::span<const uint8_t> syndromes,
                                      uint64_t batch, std::optional<double> max_latency_ms) {
    // If batch × n_qubits overflows, this throws std::bad_alloc. Otherwise the buffer is exactly
    // the size cascade_decode_batch_into demands: batch 10 with 5 qubits gives 50 bytes.
    const auto bytes = checked_mul<uint64_t>(batch, core.n_qubits);
    if (!bytes) throw std::bad_alloc();
    std::vector<uint8_t> out = zeroed_bytes(*bytes);
    cascade_decode_batch_into(core, syndromes, batch, out, max_latency_ms);
    return out;
}

}  // namespace

std::unique_ptr<HybridCascadeCore> build_cascade_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                        std::optional<std::vector<double>> edge_weights,
                                        std::optional<uint64_t> max_accept_weight) {
    std::optional<DecodingGraph> prefilter;
    // The graph is built before the check lists and weights are moved into blossom. Under the
    // Reject policy a code with a hyperedge yields no graph, and so no pre-filter.
    if (auto g = build_decoding_graph(check_to_qubits, n_qubits, HyperedgePolicy::Reject)) {
        // If the graph refuses the weights, the pre-filter is dropped, yet the same weights still
        // go to the blossom build below.
        if (!edge_weights || set_graph_edge_weights(*g, *edge_weights)) prefilter = std::move(g).value();
    }
    auto blossom = build_blossom_decoder(std::move(check_to_qubits), n_qubits, std::move(edge_weights));
    // The blossom build's error text becomes the exception message.
    if (!blossom) throw std::runtime_error(blossom.error());
    return assemble<BlossomDecoder>(std::move(prefilter), std::move(blossom).value(), max_accept_weight);
}

Result<std::unique_ptr<HybridCascadeCore>> build_cascade_bposd_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                                      std::optional<uint64_t> max_accept_weight, double error_rate) {
    std::optional<DecodingGraph> prefilter;
    // With no weights involved, the graph build alone decides whether a pre-filter exists.
    if (auto g = build_decoding_graph(check_to_qubits, n_qubits, HyperedgePolicy::Reject))
        prefilter = std::move(g).value();
    auto bposd = build_bposd_decoder(std::move(check_to_qubits), n_qubits, BpMethod::exact, 0, error_rate);
    if (!bposd) return fail(bposd.error());
    return assemble<BpOsdCore>(std::move(prefilter), std::move(bposd).value(), max_accept_weight);
}

uint64_t cascade_accept_limit(uint64_t defects) {
    // Overflow saturates to UINT64_MAX rather than wrapping, so a huge defect count never gets a
    // small limit. Worked: 0 defects give 0 and 1 gives 3, both below 5, so the limit is 4; 2
    // defects give 6.
    const uint64_t three_d = checked_mul<uint64_t>(defects, 3).value_or(UINT64_MAX);
    return three_d >= 5 ? three_d : 4;
}

bool cascade_prefilter(const HybridCascadeCore& core, std::span<const uint8_t> syndrome, UfScratch& scratch,
                       std::span<uint8_t> correction, std::span<uint8_t> checks) {
    // This test comes before the buffer-size checks, so a core without a pre-filter never throws
    // here.
    if (!core.prefilter) return false;
    const DecodingGraph& graph = *core.prefilter;
    if (correction.size() != core.n_qubits || checks.size() < core.n_checks)
        throw std::invalid_argument("cascade_prefilter: correction must hold n_qubits bytes and checks n_checks");
    const uint64_t defects = count_ones(syndrome);
    // The buffer is zeroed before the defect test, so a declined shot leaves only what union-find
    // wrote, never earlier bytes.
    std::fill(correction.begin(), correction.end(), uint8_t{0});
    // This is reached before the length check, so a syndrome of any length with no byte equal to 1
    // is accepted with zeros.
    if (defects == 0) return true;
    // The kernel reads exactly n_checks bytes; a shorter syndrome never gets there.
    if (syndrome.size() != core.n_checks) return false;
    uf_core::decode_into(graph, syndrome, scratch, correction);

    // Faithfulness: rebuild the syndrome over the graph's own edges.
    const auto parity = checks.first(core.n_checks);
    std::fill(parity.begin(), parity.end(), uint8_t{0});
    const uint32_t boundary = graph.boundary();
    for (const GraphEdge& e : graph.edges) {
        // Edges whose qubit lies outside the correction, or is not flipped, are skipped. Each
        // flipped edge toggles its end checks.
        if (e.qubit >= correction.size() || correction[e.qubit] != 1) continue;
        // The boundary node has no syndrome bit. An edge from check 2 to the boundary toggles only
        // parity[2], while one between checks 2 and 3 toggles both.
        if (e.node_a != boundary) parity[e.node_a] ^= 1;
        if (e.node_b != boundary) parity[e.node_b] ^= 1;
    }
    // Parity holds only 0 and 1, so a syndrome byte such as 3 can never match, and that shot is
    // declined.
    if (!std::equal(syndrome.begin(), syndrome.end(), parity.begin())) return false;

    // An explicit maximum wins even when it is 0, which declines any shot with a defect. Otherwise
    // the derived limit applies: one defect on a distance-11 repetition code, with a union-find
    // correction of weight 5, exceeds the limit 4.
    const uint64_t limit = core.max_accept_weight ? *core.max_accept_weight : cascade_accept_limit(defects);
    return count_ones(correction) <= limit;
}

std::vector<uint8_t> cascade_decode(const HybridCascadeCore& core, std::span<const uint8_t> syndrome) {
    return decode_one(core, syndrome, std::nullopt);
}

std::vector<uint8_t> cascade_decode_timed(const HybridCascadeCore& core, std::span<const uint8_t> syndrome,
                                          double max_latency_ms) {
    return decode_one(core, syndrome, max_latency_ms);
}

void cascade_decode_batch_into(const HybridCascadeCore& core, std::span<const uint8_t> syndromes, uint64_t batch,
                               std::span<uint8_t> out, std::optional<double> max_latency_ms) {
    // Both products are checked for overflow. Syndromes may be longer than batch × n_checks, but
    // out must match exactly.
    const auto in_bytes = checked_mul<uint64_t>(batch, core.n_checks);
    const auto out_bytes = checked_mul<uint64_t>(batch, core.n_qubits);
    if (!in_bytes || syndromes.size() < *in_bytes)
        throw std::invalid_argument("cascade batch: syndromes hold fewer than batch x n_checks bytes");
    if (!out_bytes || out.size() != *out_bytes)
        throw std::invalid_argument("cascade batch: output must hold exactly batch x n_qubits bytes");
    // An empty batch returns after validation with no counter changed, not even the timers.
    if (batch == 0) return;
    const size_t n_checks = static_cast<size_t>(core.n_checks);
    const size_t n_qubits = static_cast<size_t>(core.n_qubits);
    // Shot i's syndrome and row are disjoint slices, so leaves writing different rows share no
    // bytes.
    auto syndrome_of = [&](uint64_t i) { return syndromes.subspan(static_cast<size_t>(i) * n_checks, n_checks); };
    auto row_of = [&](uint64_t i) { return out.subspan(static_cast<size_t>(i) * n_qubits, n_qubits); };

    // Phase 1: the pre-filter on every shot.  Each leaf keeps its tallies and
    // declined shots locally and publishes them once.
    std::atomic<uint64_t> trivial{0};
    // Sums per-shot pre-filter time across all leaves, so it can exceed the phase's wall time.
    std::atomic<uint64_t> prefilter_ns{0};
    std::mutex declined_mutex;
    // Declined indices arrive in no set order, since leaves append as they finish. Phase 2 needs
    // no order, because each index names its own row.
    std::vector<uint64_t> declined;
    // Eight leaves per worker, as in phase 2: enough to balance shots of uneven cost.
    const size_t workers = std::max<size_t>(1, pool_concurrency());
    // For example, 300 shots on 4 workers give chunks of 300 / 32 = 9 shots. A batch smaller than
    // 8 × workers gets 1-shot chunks.
    const size_t leaf = std::max<size_t>(1, static_cast<size_t>(batch) / (8 * workers));
    parallel_chunks(static_cast<size_t>(batch), leaf, [&](size_t begin, size_t end) {
        // One scratch and one checks buffer per chunk, reused for all of its shots.
        ThreadUfScratch scratch;
        std::vector<uint8_t> checks = zeroed_bytes(core.n_checks);
        std::vector<uint64_t> mine;
        uint64_t my_trivial = 0;
        uint64_t my_ns = 0;
        for (uint64_t i = begin; i != end; ++i) {
            const auto syndrome = syndrome_of(i);
            const auto row = row_of(i);
            if (is_trivial(syndrome)) {
                // Trivial rows are zeroed here, since out's earlier content is irrelevant. They
                // are neither timed nor counted as hits.
                std::fill(row.begin(), row.end(), uint8_t{0});
                ++my_trivial;
                continue;
            }
            const auto t0 = Clock::now();
            // An accepted union-find correction is written straight into the row. A declined row
            // holds union-find bytes or old content until phase 2 overwrites it.
            const bool accepted = cascade_prefilter(core, syndrome, *scratch, row, checks);
            my_ns += elapsed_ns(t0);
            if (!accepted) mine.push_back(i);
        }
        // Relaxed adds suffice, since these totals are read only after parallel_chunks has
        // returned.
        trivial.fetch_add(my_trivial, std::memory_order_relaxed);
        prefilter_ns.fetch_add(my_ns, std::memory_order_relaxed);
        if (!mine.empty()) {
            std::lock_guard lock(declined_mutex);
            declined.insert(declined.end(), mine.begin(), mine.end());
        }
    });
    core.prefilter_ns.add(prefilter_ns.load());

    // Phase 2: every task escalates its shots with its own copy of the
    // escalation decoder; fewer than 4 shots are not worth the pool.
    const auto t_phase2 = Clock::now();
    // Each call clones the escalation decoder once and reuses it for its whole range.
    auto escalate_range = [&](size_t begin, size_t end) {
        const CascadeEscalation copy = clone_escalation(core.escalation);
        for (size_t k = begin; k < end; ++k)
            escalate_into(copy, syndrome_of(declined[k]), max_latency_ms, row_of(declined[k]));
    };
    const size_t n_declined = declined.size();
    // Below 4 declined shots, the escalation runs on the calling thread with one clone.
    if (n_declined >= 4) {
        // A copy per task: eight tasks per worker balance escalations of
        // uneven cost, and eight copies per worker are cheap beside them.
        const size_t tasks = std::min(n_declined, 8 * workers);
        // The grain n_declined / tasks is at least 1, because tasks never exceeds n_declined. For
        // example, 100 declined shots on 4 workers give 32 tasks and a grain of 3.
        parallel_chunks(n_declined, n_declined / tasks, escalate_range);
    } else {
        escalate_range(0, n_declined);
    }
    // Phase 2 is timed as a whole, clones included, and the time is added even when no shot was
    // declined.
    core.escalation_ns.add(elapsed_ns(t_phase2));
    // Hits are derived rather than counted: 10 shots with 3 trivial and 2 declined give 5 hits.
    core.prefilter_hits.add(batch - n_declined - trivial.load());
    core.escalations.add(n_declined);
}

std::vector<uint8_t> cascade_decode_batch_par(const HybridCascadeCore& core, std::span<const uint8_t> syndromes,
                                              uint64_t batch) {
    return decode_batch_new(core, syndromes, batch, std::nullopt);
}

std::vector<uint8_t> cascade_decode_batch_timed(const HybridCascadeCore& core, std::span<const uint8_t> syndromes,
                                                uint64_t batch, double max_latency_ms) {
    return decode_batch_new(core, syndromes, batch, max_latency_ms);
}

double cascade_prefilter_hit_rate(const HybridCascadeCore& core) {
    const uint64_t hits = core.prefilter_hits.load();
    const uint64_t escalated = core.escalations.load();
    // When both are zero, as before any non-trivial shot, this returns 0.0 rather than dividing by
    // zero. One hit and one escalation give 0.5.
    if (hits == 0 && escalated == 0) return 0.0;
    return static_cast<double>(hits) / (static_cast<double>(hits) + static_cast<double>(escalated));
}

}  // namespace velmor
