/*
 * Combines a matching decoder with a graph network that sets per-edge weights. The core holds the
 * check lists, the inverse qubit-to-check lists, an optional matcher, the model and one detector
 * graph. hybrid_decode writes each syndrome into that stored graph, runs the model and hands the
 * resulting weights to the matcher as per-qubit overrides for that decode only. The standard and
 * heuristic paths leave the graph and model untouched, and the training entry points update the
 * core's model in place.
 */
#include "neural/hybrid_decoder.h"

#include <algorithm>
#include <string>

#include "common/checked.h"
#include "neural/gnn_trainer.h"

namespace velmor {
namespace {

using Overrides = std::vector<std::pair<uint32_t, double>>;

// Every decode path checks the length first, because later steps index the syndrome by check
// number.
Status check_length(const HybridDecoderCore& core, std::span<const uint8_t> syndrome) {
    if (syndrome.size() != core.n_checks()) return fail(hybrid_length_message(syndrome.size(), core.n_checks()));
    return {};
}

// Matching with the given per-qubit overrides for this one decode.
Result<std::vector<uint8_t>> match(const HybridDecoderCore& core, std::span<const uint8_t> syndrome,
                                   const Overrides& overrides) {
    // When there is no matcher (no checks, or its build failed), every decode returns this
    // all-zero correction.
    std::vector<uint8_t> correction(core.n_qubits, 0);
    if (!core.matcher) return correction;
    if (overrides.empty()) {
        auto r = sparse_blossom_decode(*core.matcher, syndrome);
        if (!r) return fail(r.error());
        // At most n_qubits entries are copied; if the matcher returns fewer, the rest stay 0.
        std::copy_n(r->begin(), std::min<size_t>(r->size(), correction.size()), correction.begin());
        return correction;
    }
    // The weighted decode writes straight into the zeroed correction.
    Status ok = sparse_blossom_decode_with_weights(*core.matcher, syndrome, overrides, correction);
    if (!ok) return fail(ok.error());
    return correction;
}

}  // namespace

// For example: "Syndrome length 3 != n_checks 4".
std::string hybrid_length_message(uint64_t got, uint64_t n_checks) {
    return "Syndrome length " + std::to_string(got) + " != n_checks " + std::to_string(n_checks);
}

HybridDecoderCore build_hybrid_decoder(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                       std::optional<std::vector<std::pair<double, double>>> check_positions,
                                       std::optional<std::vector<bool>> check_types,
                                       std::optional<std::vector<double>> base_weights,
                                       std::optional<uint64_t> gnn_hidden_size, std::optional<uint64_t> gnn_n_layers) {
    HybridDecoderCore core;
    core.n_qubits = qubit_count(check_to_qubits, n_qubits);
    // Checks the memory needed for the per-qubit lists before anything is built.
    require_memory(mul_or_bad_alloc(core.n_qubits, sizeof(std::vector<uint32_t>) + 8));
    core.gnn_model = build_gnn_model(kNodeFeatureDim, kEdgeFeatureDim, gnn_hidden_size.value_or(kHybridDefaultHidden),
                                     gnn_n_layers.value_or(kHybridDefaultLayers));
    if (!check_to_qubits.empty()) {
        // A failed build is not reported here; the core then just has no matcher.
        auto matcher = build_sparse_blossom_decoder(check_to_qubits, core.n_qubits, std::nullopt);
        if (matcher) core.matcher.emplace(std::move(matcher).value());
    }
    // Inverse of check_to_qubits, with each qubit's checks in ascending order. Qubit ids at or
    // beyond n_qubits are skipped, so later lookups stay in range.
    resize_checked(core.qubit_to_checks, core.n_qubits);
    for (size_t c = 0; c < check_to_qubits.size(); ++c)
        for (uint32_t q : check_to_qubits[c])
            if (q < core.n_qubits) core.qubit_to_checks[q].push_back(static_cast<uint32_t>(c));
    // The graph is built once with an all-zero syndrome, and hybrid_decode writes in each real
    // syndrome. The check lists are moved into the core only after this, because building the
    // graph reads them.
    const std::vector<uint8_t> zeros(check_to_qubits.size(), 0);
    core.detector_graph =
        build_detector_graph(check_to_qubits, zeros, check_positions, check_types, base_weights, core.n_qubits);
    core.check_to_qubits = std::move(check_to_qubits);
    core.check_positions = std::move(check_positions);
    core.check_types = std::move(check_types);
    core.base_weights = std::move(base_weights);
    return core;
}

Result<std::vector<uint8_t>> hybrid_decode(HybridDecoderCore& core, std::span<const uint8_t> syndrome) {
    if (Status ok = check_length(core, syndrome); !ok) return fail(ok.error());
    // Changes the shared graph, which is why this path needs a non-const core.
    if (Status ok = update_graph_syndrome(core.detector_graph, syndrome); !ok) return fail(ok.error());
    auto weights = gnn_forward(core.gnn_model, core.detector_graph);
    if (!weights) return fail(weights.error());
    const DetectorGraph& g = core.detector_graph;
    const size_t n = std::min<size_t>(weights->size(), g.n_edges);
    // In edge order: a qubit on several edges ends with its last edge's weight.
    Overrides overrides(n);
    for (size_t i = 0; i < n; ++i) overrides[i] = {g.edge_qubit_id[i], (*weights)[i]};
    return match(core, syndrome, overrides);
}

Result<std::vector<uint8_t>> hybrid_decode_standard(const HybridDecoderCore& core, std::span<const uint8_t> syndrome) {
    if (Status ok = check_length(core, syndrome); !ok) return fail(ok.error());
    return match(core, syndrome, {});
}

Result<std::vector<uint8_t>> hybrid_decode_heuristic(const HybridDecoderCore& core, std::span<const uint8_t> syndrome) {
    if (Status ok = check_length(core, syndrome); !ok) return fail(ok.error());
    const DetectorGraph& g = core.detector_graph;
    Overrides overrides(g.n_edges);
    for (uint64_t i = 0; i < g.n_edges; ++i) {
        const uint32_t q = g.edge_qubit_id[i];
        uint64_t defects = 0;
        if (q < core.qubit_to_checks.size())
            for (uint32_t c : core.qubit_to_checks[q]) defects += syndrome[c] == 1;
        // Weight by the number of defects among the qubit's checks: 0 gives 1.0, 1 gives 3.0, and
        // 2 or more give 10.0. For a qubit on checks 1 and 3 with syndrome {0, 1, 0, 1}, the
        // weight is 10.0.
        overrides[i] = {q, defects == 0 ? 1.0 : defects == 1 ? 3.0 : 10.0};
    }
    return match(core, syndrome, overrides);
}

// Syndromes are read row by row as shots × n_checks, and corrections are written the same way as
// shots × n_qubits. The products are checked for overflow. The first failing shot ends the call,
// leaving earlier rows written.
Status hybrid_decode_batch_into(HybridDecoderCore& core, std::span<const uint8_t> syndromes, uint64_t shots,
                                HybridMode mode, std::span<uint8_t> out) {
    const uint64_t m = core.n_checks(), n = core.n_qubits;
    const auto in_bytes = checked_mul(shots, m), out_bytes = checked_mul(shots, n);
    if (!in_bytes || !out_bytes || syndromes.size() < *in_bytes || out.size() < *out_bytes)
        return fail("batch buffers are shorter than shots x n_checks and shots x n_qubits");
    for (uint64_t i = 0; i < shots; ++i) {
        auto row = syndromes.subspan(i * m, m);
        // Any mode other than Hybrid decodes by plain matching.
        auto r = mode == HybridMode::Hybrid ? hybrid_decode(core, row) : hybrid_decode_standard(core, row);
        if (!r) return fail(r.error());
        std::copy_n(r->begin(), n, out.begin() + static_cast<ptrdiff_t>(i * n));
    }
    return {};
}

Result<double> hybrid_train(HybridDecoderCore& core, uint64_t n_samples, uint64_t n_epochs, double error_rate) {
    // The trainer uses the core's own checks and qubit count, so it trains on this decoder's code.
    const GnnTrainer trainer{core.check_to_qubits, core.n_qubits, error_rate};
    return gnn_trainer_train(trainer, core.gnn_model, n_samples, n_epochs);
}

Result<double> hybrid_train_bp(HybridDecoderCore& core, uint64_t n_samples, uint64_t n_epochs, double error_rate,
                               uint64_t max_bp_iter) {
    const GnnTrainer trainer{core.check_to_qubits, core.n_qubits, error_rate};
    return gnn_trainer_train_bp(trainer, core.gnn_model, n_samples, n_epochs, max_bp_iter);
}

}  // namespace velmor
