// Lookup-table decoder figures: table build time and size, then per error
// rate the share of shots answered from the table against those that fall
// back to union-find, and the per-shot latency of the lookup decoder against
// union-find alone (both with one reused work record, as a batch runs).
#include <cstdio>
#include <random>

#include "bp/lookup_table.h"
#include "common/perf_harness.h"
#include "core/decoder.h"
#include "core/generators.h"

using namespace velmor;

namespace {

// Builds a lookup-table decoder for one code and times one table build with the given entry cap.
// Then, for each error rate, it reports the table hit share and the per-shot time of the lookup
// decoder against union-find. A code the builder refuses is reported by its message and skipped.
void run(const char* name, const GeneratedCode& code, uint64_t max_entries) {
    auto built = build_lookup_table_decoder(code.checks, code.n_qubits);
    if (!built) {
        std::printf("%s: %s\n", name, built.error().c_str());
        return;
    }
    LookupTableCore& core = *built;
    // `time_once` gives seconds, scaled here to the milliseconds the summary line prints.
    const double build_ms = perf::time_once([&] { lookup_build_table(core, max_entries); }) * 1e3;
    std::printf("\n%s: %zu checks, %u qubits, %s keys; build_table(%llu): %zu entries in %.1f ms\n", name,
                code.checks.size(), code.n_qubits, core.use_u64_keys ? "64-bit" : "byte",
                static_cast<unsigned long long>(max_entries), static_cast<size_t>(core.table_size()), build_ms);
    std::printf("%8s %10s %10s %14s %14s %10s\n", "p", "hits", "fallbacks", "lookup us/shot", "UF us/shot",
                "speed-up");
    const int shots = 20000;
    for (double p : {0.001, 0.01, 0.03, 0.1}) {
        // The generator is reseeded at each rate, so every rate starts from the same random
        // stream.
        std::mt19937_64 rng(7);
        const auto syndromes = perf::iid_syndromes(code.checks, code.n_qubits, shots, p, rng);
        const size_t nc = code.checks.size();
        uint64_t hits = 0;
        for (int i = 0; i < shots; ++i) {
            // Shot i is the nc bytes starting at i * nc in the flat syndrome buffer.
            std::span<const uint8_t> s{syndromes.data() + i * nc, nc};
            // Counts hits with the key form the decoder itself uses. `contains` adds 0 or 1, and
            // every shot not counted here falls back to union-find.
            hits += core.use_u64_keys ? core.bit_key_table->contains(syndrome_bit_key(s))
                                      : core.byte_key_table->contains(s);
        }
        // The output and scratch are made once and reused by every shot inside the timed loop, as
        // a batch does.
        std::vector<uint8_t> out(code.n_qubits);
        UfScratch scratch;
        // Seconds times 1e6 over the shot count gives microseconds per shot.
        const double lookup_us = perf::time_once([&] {
            for (int i = 0; i < shots; ++i) lookup_decode_into(core, {syndromes.data() + i * nc, nc}, scratch, out);
        }) * 1e6 / shots;
        UfScratch uf_scratch;
        const double uf_us = perf::time_once([&] {
            // The baseline is the core's own union-find fallback on the same syndromes, with its
            // own scratch.
            for (int i = 0; i < shots; ++i)
                decode_into_verified(core.fallback, {syndromes.data() + i * nc, nc}, uf_scratch, out);
        }) * 1e6 / shots;
        // Speed-up is union-find time over lookup time, so a value above 1 means the lookup
        // decoder was faster.
        std::printf("%8.3f %9.1f%% %9.1f%% %14.3f %14.3f %9.2fx\n", p, 100.0 * hits / shots,
                    100.0 * (shots - hits) / shots, lookup_us, uf_us, uf_us / lookup_us);
    }
}

}  // namespace

int main() {
    run("repetition d=16", generate_repetition_code_checks(16).value(), UINT64_MAX);
    run("ring d=4 (16 qubits)", generate_ring_code_checks(4).value(), UINT64_MAX);
    run("repetition d=20", generate_repetition_code_checks(20).value(), UINT64_MAX);
    run("repetition d=40", generate_repetition_code_checks(40).value(), UINT64_MAX);
    // 81 qubits are capped at 200000 entries, while the smaller codes above pass UINT64_MAX, so
    // their builds go uncapped.
    run("ring d=9 (81 qubits)", generate_ring_code_checks(9).value(), 200000);
}
