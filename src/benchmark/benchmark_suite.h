// BenchmarkSuite: one decoder on one code.  Independent qubit errors are
// sampled at a fixed rate from a seeded generator, every syndrome is decoded
// repeatedly under the clock, every correction is checked against its
// syndrome, and the report gives latency statistics, throughput and the rate
// of corrections that fail their syndrome with a Wilson 95 % interval.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "benchmark/report_json.h"
#include "bp/bp_osd.h"
#include "bp/lookup_table.h"
#include "composite/cascade.h"
#include "common/result.h"
#include "core/check_lists.h"
#include "core/decoding_graph.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"

namespace velmor {

// The decoder a suite holds, in this order: Blossom, FastUnionFind (its
// graph), SparseBlossom, BPOSD, LookupTable, Cascade.
using BenchmarkBackend = std::variant<BlossomDecoder, DecodingGraph, SparseBlossomDecoder, BpOsdCore, LookupTableCore,
                                      std::unique_ptr<HybridCascadeCore>>;

struct BenchmarkSuite {
    BenchmarkBackend backend;
    std::string label;  // reported as decoder_type
    CheckLists check_to_qubits;
    uint64_t n_qubits = 0;  // the decoder's qubit count
    uint64_t n_samples = 0;
    uint64_t seed = 0;
    double phys_error = 0.0;  // already sanitised
};

// Non-finite -> 0.01, otherwise clamped to [0, 1].
double sanitise_phys_error(double phys_error);
// Trimmed of white space, lower-cased, "-" -> "_".
std::string normalise_benchmark_name(std::string_view name);

// The decoder a (raw) name selects: trimmed, lower-cased, "-" -> "_", then
// any name no other family claims is Blossom.
enum class BenchmarkFamily { blossom, fast_union_find, sparse_blossom, bposd, lookup_table, cascade };
BenchmarkFamily benchmark_family(std::string_view decoder_name);

// Builds the decoder chosen by the (raw) name; fails with the union-find,
// BP-OSD or lookup-table builder's message.
Result<BenchmarkSuite> build_benchmark_suite(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                             uint64_t n_samples, uint64_t seed, double phys_error,
                                             std::string_view decoder_name);

// One decode with whichever decoder the suite holds: a new correction.
std::vector<uint8_t> decode_with_backend(const BenchmarkSuite& suite, std::span<const uint8_t> syndrome);
// The syndrome length the held decoder expects (its number of checks).
uint64_t backend_syndrome_length(const BenchmarkSuite& suite);

struct BenchmarkReport {
    std::string version;
    std::string decoder_type;
    uint64_t n_samples = 0;
    double phys_error = 0.0;
    double n_defects_mean = 0.0;
    double latency_mean_us = 0.0;
    double latency_p50_us = 0.0;
    double latency_p99_us = 0.0;
    double latency_min_us = 0.0;
    double latency_max_us = 0.0;
    uint64_t throughput = 0;
    uint64_t n_unfaithful = 0;
    double unfaithful_rate = 0.0;
    std::array<double, 2> unfaithful_rate_wilson95{0.0, 1.0};
    std::string timestamp;
};

// What a run measured, for callers that re-check its arithmetic.
struct BenchmarkTrace {
    std::vector<uint8_t> syndromes;     // n_samples rows of n_checks bytes
    std::vector<double> latencies_us;   // per sample, in sample order
    std::vector<uint8_t> unfaithful;    // per sample, 1 when its correction fails its syndrome
    uint64_t repetitions = 0;           // timed decodes per sample
};

// How far a run got, kept current as it goes, so that whoever stopped it
// (stop_point() unwinds with StopRequested) can tell where.
struct BenchmarkProgress {
    uint64_t samples_timed = 0;
    uint64_t samples_checked = 0;
};

// Stops at the caller's StopScope between samples, warm-up decodes and
// timed repetitions.
BenchmarkReport run_benchmark(const BenchmarkSuite& suite, BenchmarkTrace* trace = nullptr,
                              BenchmarkProgress* progress = nullptr);

// The report's fields in record order.
ReportJson benchmark_report_json(const BenchmarkReport& report);

// --- the steps of a run ---------------------------------------------------

struct SampledSyndromes {
    std::vector<uint8_t> bytes;  // n_samples rows of check_to_qubits.size() bytes
    uint64_t set_bits = 0;
};
// One wyrand draw per qubit 0..n_qubits-1 per sample; qubit q is in error
// when phys_error > its draw.  A check index at or above n_qubits carries no
// error.  std::bad_alloc when the syndromes cannot be held.
SampledSyndromes sample_benchmark_syndromes(const CheckLists& checks, uint64_t n_qubits, uint64_t n_samples,
                                            uint64_t seed, double phys_error);

// 512 / max(L, 1), then clamped to [8, 128].
uint64_t benchmark_repetitions(uint64_t syndrome_length);

// The faithfulness pass: decodes each of the n_samples rows once more and
// counts the corrections that fail their syndrome; `flags` (optional) gets
// 1 per failing sample.
using SyndromeDecode = std::function<std::vector<uint8_t>(std::span<const uint8_t> syndrome)>;
uint64_t count_unfaithful(const CheckLists& checks, std::span<const uint8_t> syndromes, uint64_t n_samples,
                          const SyndromeDecode& decode, std::vector<uint8_t>* flags = nullptr);

struct LatencyStatistics {
    double mean = 0.0, p50 = 0.0, p99 = 0.0, min = 0.0, max = 0.0;
    uint64_t throughput = 0;
};
// Sorts `latencies_us` ascending; mean is unrounded.  Empty input gives zeros.
LatencyStatistics latency_statistics(std::vector<double> latencies_us);

// Wilson 95 % interval of rate p over n trials, each bound clamped to [0, 1].
std::array<double, 2> wilson_interval(double p, uint64_t n);

// round(x * 10^k) / 10^k, halves away from zero.
double round_decimals(double x, int k);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00".
std::string rfc3339_utc(int64_t unix_seconds, uint32_t nanos);
std::string rfc3339_now();

}  // namespace velmor
