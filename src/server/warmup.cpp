/*
 * Times four decoder builds on a toy code and keeps the rows in a table guarded by a lock that
 * carries a mark once a holder fails. warm_up_backends runs measure_backends, hands its rows to
 * store, then fulfils the promise. Readers use snapshot or prewarmed. Every table method takes the
 * PoisonGuard first and, when the mark is set, returns defaults or refuses the write.
 */
#include "server/warmup.h"

#include <chrono>
#include <optional>

#include "bp/bp_osd.h"
#include "core/decoder.h"
#include "core/decoding_graph.h"
#include "core/metrics.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"

namespace velmor::server {

WarmupTable::Snapshot WarmupTable::snapshot() {
    PoisonGuard g(mu_);
    Snapshot s;
    // A marked lock yields a snapshot with only poisoned set; the stored rows are not read.
    if (g.poisoned()) {
        s.poisoned = true;
        return s;
    }
    s.prewarmed = prewarmed_;
    s.latencies = latencies_;
    return s;
}

bool WarmupTable::prewarmed() {
    PoisonGuard g(mu_);
    return !g.poisoned() && prewarmed_;
}

bool WarmupTable::store(std::vector<LatencyRow> rows) {
    PoisonGuard g(mu_);
    if (g.poisoned()) return false;
    prewarmed_ = true;
    latencies_ = std::move(rows);
    return true;
}

void WarmupTable::poison_for_test() {
    PoisonGuard g(mu_);
    mu_.mark_poisoned();
}

WarmupTable& warmup_table() {
    static WarmupTable* table = new WarmupTable();
    return *table;
}

std::vector<LatencyRow> measure_backends() {
    // Two checks over three qubits, with the first check fired, serve as the input for every
    // builder.
    const CheckLists toy = {{0, 1}, {1, 2}};
    const std::vector<uint8_t> syndrome = {1, 0};
    constexpr uint64_t kQubits = 3;
    std::vector<LatencyRow> rows;
    // The time covers copying the checks, the build and one decode.
    auto measure = [&](const char* name, auto&& build_and_decode) {
        auto start = std::chrono::steady_clock::now();
        // Each call gets a fresh copy because the builders consume the checks by move, leaving toy
        // intact for the next backend.
        bool built = build_and_decode(CheckLists(toy));
        double us = elapsed_microseconds_since(start);
        // A failed build adds no row; the rows keep the order of the measure calls.
        if (built) rows.emplace_back(name, us);
    };
    measure("FAST_UNION_FIND", [&](CheckLists checks) {
        auto graph = new_uf_decoder(std::move(checks), kQubits);
        if (!graph) return false;
        (void)uf_decode(*graph, syndrome);
        return true;
    });
    measure("EXACT_BLOSSOM", [&](CheckLists checks) {
        auto d = build_blossom_decoder(std::move(checks), kQubits, std::nullopt);
        if (!d) return false;
        (void)blossom_decode(*d, d->graph, syndrome);
        return true;
    });
    measure("SPARSE_BLOSSOM", [&](CheckLists checks) {
        auto d = build_sparse_blossom_decoder(std::move(checks), kQubits, std::nullopt);
        if (!d) return false;
        (void)sparse_blossom_decode(*d, syndrome);
        return true;
    });
    measure("BPOSD", [&](CheckLists checks) {
        auto d = build_bposd_decoder(std::move(checks), kQubits, BpMethod::exact, 0, 0.01);
        if (!d) return false;
        (void)bposd_decode(*d, syndrome);
        return true;
    });
    return rows;
}

void warm_up_backends(WarmupTable& table, std::promise<void> done) noexcept {
    try {
        // store's false return on a marked table is ignored, so that table keeps its earlier
        // contents.
        table.store(measure_backends());
    } catch (...) {
        // A failed warm-up leaves the table as it was; the server still starts.
    }
    // A separate try sends the signal even when measuring or storing threw above.
    try {
        done.set_value();
    } catch (...) {
    }
}

}  // namespace velmor::server
