/*
 * Builds labelled training sets for the graph network and hands them to the learning-rate search.
 * For sample j, sample_error fixes each qubit's error, and each syndrome bit is the XOR of the
 * pattern over one check. build_detector_graph turns the syndrome into the graph. Each graph edge
 * gets one target from its qubit: either from a blossom decoder's correction or from
 * belief-propagation marginals. Both builders reuse one pattern buffer across samples and call
 * stop_point before each sample.
 */
#include "neural/gnn_trainer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "bp/bp_osd.h"
#include "common/checked.h"
#include "common/stop.h"
#include "matching/blossom.h"
#include "neural/gnn_training.h"

namespace velmor {
namespace {

// graphs[i] pairs with targets[i], which holds one entry per edge of that graph.
struct Dataset {
    std::vector<DetectorGraph> graphs;
    std::vector<std::vector<double>> targets;
};

// Every index a pattern or a syndrome reads lies below n_qubits.
Status check_indices(const GnnTrainer& t) {
    // Needed because pattern_and_syndrome indexes the pattern by every listed qubit.
    for (size_t c = 0; c < t.check_to_qubits.size(); ++c)
        for (uint32_t q : t.check_to_qubits[c])
            if (q >= t.n_qubits)
                return fail("check " + std::to_string(c) + " lists qubit index " + std::to_string(q) +
                            " >= n_qubits " + std::to_string(t.n_qubits));
    return {};
}

void reserve_samples(Dataset& d, uint64_t n_samples) {
    // Covers only the per-sample container headers, with overflow-checked multiplication.
    require_memory(mul_or_bad_alloc(n_samples, sizeof(DetectorGraph) + sizeof(std::vector<double>)));
    d.graphs.reserve(static_cast<size_t>(n_samples));
    d.targets.reserve(static_cast<size_t>(n_samples));
}

// The error pattern of sample j and the syndrome it leaves.
void pattern_and_syndrome(const GnnTrainer& t, uint64_t j, std::vector<uint8_t>& pattern,
                          std::vector<uint8_t>& syndrome) {
    // The pattern must already hold n_qubits entries. With check {0, 2} and pattern 1, 0, 1, the
    // check's bit is 0.
    for (uint64_t i = 0; i < t.n_qubits; ++i) pattern[i] = sample_error(j, i, t.error_rate) ? 1 : 0;
    syndrome.assign(t.check_to_qubits.size(), 0);
    for (size_t c = 0; c < t.check_to_qubits.size(); ++c)
        for (uint32_t q : t.check_to_qubits[c]) syndrome[c] ^= pattern[q];
}

DetectorGraph sample_graph(const GnnTrainer& t, const std::vector<uint8_t>& syndrome) {
    return build_detector_graph(t.check_to_qubits, syndrome, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// For every qubit, the qubits that share a check with it, sorted and unique.
std::vector<std::vector<uint32_t>> neighbour_sets(const GnnTrainer& t) {
    std::vector<std::vector<uint32_t>> nb;
    resize_checked(nb, t.n_qubits);
    // Qubits sharing several checks would be listed more than once; the sort and unique below keep
    // one copy of each. Out-of-range indices are skipped.
    for (const Check& c : t.check_to_qubits)
        for (size_t a = 0; a < c.size(); ++a)
            for (size_t b = a + 1; b < c.size(); ++b)
                if (c[a] < t.n_qubits && c[b] < t.n_qubits) {
                    nb[c[a]].push_back(c[b]);
                    nb[c[b]].push_back(c[a]);
                }
    for (auto& s : nb) {
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
    }
    return nb;
}

Result<Dataset> matching_dataset(const GnnTrainer& t, uint64_t n_samples) {
    Dataset d;
    // Zero samples return before the check lists are validated.
    if (n_samples == 0) return d;
    if (Status ok = check_indices(t); !ok) return fail(ok.error());
    require_memory(t.n_qubits);
    // Zero checks leave every syndrome empty and every correction zero: no
    // decoder is needed (and none can be built).
    std::optional<BlossomDecoder> reference;
    // The decoder is built once and reused for every sample.
    if (!t.check_to_qubits.empty()) {
        auto built = build_blossom_decoder(t.check_to_qubits, t.n_qubits, std::nullopt);
        if (!built) return fail(built.error());
        reference.emplace(std::move(built).value());
    }
    const auto nb = neighbour_sets(t);
    reserve_samples(d, n_samples);
    std::vector<uint8_t> pattern(t.n_qubits), syndrome;
    for (uint64_t j = 0; j < n_samples; ++j) {
        stop_point();
        pattern_and_syndrome(t, j, pattern, syndrome);
        std::vector<uint8_t> correction =
            reference ? blossom_decode(*reference, reference->graph, syndrome) : std::vector<uint8_t>(t.n_qubits, 0);
        // A qubit outside the correction counts as uncorrected.
        auto corrected = [&](uint64_t q) { return q < correction.size() && correction[q] == 1; };
        DetectorGraph g = sample_graph(t, syndrome);
        std::vector<double> targets(g.n_edges);
        for (uint64_t e = 0; e < g.n_edges; ++e) {
            const uint32_t q = g.edge_qubit_id[e];
            // The first match wins: a corrected qubit gets 1.0 even when its neighbours are
            // corrected too.
            if (corrected(q))
                targets[e] = 1.0;
            else if (q < t.n_qubits && std::any_of(nb[q].begin(), nb[q].end(), corrected))
                targets[e] = 0.25;
            else
                targets[e] = 0.0;
        }
        d.graphs.push_back(std::move(g));
        d.targets.push_back(std::move(targets));
    }
    return d;
}

Result<Dataset> bp_dataset(const GnnTrainer& t, uint64_t n_samples, uint64_t max_bp_iter) {
    // Built before the n_samples test, so unusable check lists fail even when no samples are asked
    // for.
    auto bp = build_bposd_decoder(t.check_to_qubits, t.n_qubits, BpMethod::exact, 0, t.error_rate);
    if (!bp) return fail("invalid BP-OSD input in generate_dataset_bp_marginals: " + bp.error());
    Dataset d;
    if (n_samples == 0) return d;
    require_memory(t.n_qubits);
    reserve_samples(d, n_samples);
    std::vector<uint8_t> pattern(t.n_qubits), syndrome;
    std::vector<double> marginal(t.n_qubits);
    for (uint64_t j = 0; j < n_samples; ++j) {
        stop_point();
        pattern_and_syndrome(t, j, pattern, syndrome);
        auto llr = bposd_bp_decode(*bp, syndrome, max_bp_iter);
        if (!llr) return fail(llr.error());
        for (uint64_t q = 0; q < t.n_qubits; ++q)
            marginal[q] = 1.0 / (std::exp(std::clamp((*llr)[q], -100.0, 100.0)) + 1.0);
        DetectorGraph g = sample_graph(t, syndrome);
        std::vector<double> targets(g.n_edges);
        for (uint64_t e = 0; e < g.n_edges; ++e) {
            const uint32_t q = g.edge_qubit_id[e];
            targets[e] = q < t.n_qubits ? marginal[q] : 0.0;
        }
        d.graphs.push_back(std::move(g));
        d.targets.push_back(std::move(targets));
    }
    return d;
}

}  // namespace

bool sample_error(uint64_t j, uint64_t i, double error_rate) {
    // Unsigned arithmetic wraps mod 2^64. For j = 0 and i = 0 the fraction is 0, so any positive
    // rate flags qubit 0 in sample 0.
    const uint64_t mixed = 9301 * j + 49297 * i;  // wraps
    return error_rate > static_cast<double>(mixed % 233280) / 233280.0;
}

Result<std::vector<GraphSample>> gnn_trainer_generate_dataset(const GnnTrainer& trainer, uint64_t n_samples) {
    auto d = matching_dataset(trainer, n_samples);
    if (!d) return fail(d.error());
    std::vector<GraphSample> out;
    out.reserve(d->graphs.size());
    for (size_t i = 0; i < d->graphs.size(); ++i)
        out.push_back({std::move(d->graphs[i]), std::move(d->targets[i])});
    return out;
}

Result<double> gnn_trainer_train(const GnnTrainer& trainer, GnnModel& model, uint64_t n_samples, uint64_t n_epochs) {
    auto d = matching_dataset(trainer, n_samples);
    if (!d) return fail(d.error());
    // A dataset failure is returned before any training touches the model.
    return train_with_lr_search(model, d->graphs, d->targets, n_epochs);
}

Result<double> gnn_trainer_train_bp(const GnnTrainer& trainer, GnnModel& model, uint64_t n_samples, uint64_t n_epochs,
                                    uint64_t max_bp_iter) {
    // The BP-labelled dataset trains the same way as the matching one.
    auto d = bp_dataset(trainer, n_samples, max_bp_iter);
    if (!d) return fail(d.error());
    return train_with_lr_search(model, d->graphs, d->targets, n_epochs);
}

}  // namespace velmor
