/*
 * Builds one decoder, chosen by name, over a check list, then samples seeded random syndromes,
 * times repeated decodes of each, decodes each once more to count corrections that fail their
 * syndrome, and packs the figures into a report and its JSON. build_benchmark_suite maps the name
 * through benchmark_family and stores the built decoder in the BenchmarkSuite variant.
 * decode_with_backend and backend_syndrome_length dispatch on that variant with std::visit.
 * run_benchmark calls the steps in a fixed order: sampling, warm-up, the timed loop, the
 * faithfulness pass, statistics and the Wilson interval. stop_point() between steps lets a
 * caller's stop request unwind a run part way, with BenchmarkProgress showing how far it got.
 */
#include "benchmark/benchmark_suite.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "common/checked.h"
#include "common/stop.h"
#include "common/stopwatch.h"
#include "common/wyrand.h"
#include "core/decoder.h"
#include "core/syndrome_check.h"
#include "velmor_version.h"

namespace velmor {

namespace {

// The report carries the library's own version string.
constexpr const char* kReportVersion = kVersion;
// Decodes of sample 0 run before the clock starts, so they never enter the latencies.
constexpr uint64_t kWarmupDecodes = 100;

// The six ASCII white-space characters, tested directly so the result does not depend on the
// locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

double sanitise_phys_error(double phys_error) {
    // NaN and infinities become 0.01; finite values are clamped, so -0.2 gives 0 and 1.5 gives 1.
    if (!std::isfinite(phys_error)) return 0.01;
    return std::clamp(phys_error, 0.0, 1.0);
}

// For example "  Sparse-Blossom\t" becomes "sparse_blossom"; only ASCII A to Z are lowered.
std::string normalise_benchmark_name(std::string_view name) {
    size_t b = 0, e = name.size();
    while (b < e && is_space(name[b])) ++b;
    while (e > b && is_space(name[e - 1])) --e;
    std::string out(name.substr(b, e - b));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    return out;
}

BenchmarkFamily benchmark_family(std::string_view decoder_name) {
    const std::string name = normalise_benchmark_name(decoder_name);
    // Names are compared after normalising, so "Fast-UF" matches "fast_uf"; an empty or unknown
    // name falls through to blossom.
    if (name == "uf" || name == "fast_uf" || name == "unionfind" || name == "fastunionfind")
        return BenchmarkFamily::fast_union_find;
    if (name == "bposd" || name == "bp_osd" || name == "beliefmatching") return BenchmarkFamily::bposd;
    if (name == "lookuptable" || name == "lookup_table") return BenchmarkFamily::lookup_table;
    if (name == "cascade" || name == "hybridcascade" || name == "hybrid_cascade") return BenchmarkFamily::cascade;
    if (name == "sparseblossom" || name == "sparse_blossom") return BenchmarkFamily::sparse_blossom;
    return BenchmarkFamily::blossom;
}

Result<BenchmarkSuite> build_benchmark_suite(CheckLists check_to_qubits, std::optional<uint64_t> n_qubits,
                                             uint64_t n_samples, uint64_t seed, double phys_error,
                                             std::string_view decoder_name) {
    const double p = sanitise_phys_error(phys_error);
    // The lambda moves check_to_qubits into the suite, so each case calls it only after its
    // builder has finished with the check list.
    auto suite = [&](BenchmarkBackend backend, const char* label, uint64_t nq) {
        return BenchmarkSuite{std::move(backend), label, std::move(check_to_qubits), nq, n_samples, seed, p};
    };
    switch (benchmark_family(decoder_name)) {
        case BenchmarkFamily::fast_union_find: {
            auto built = new_uf_decoder(check_to_qubits, n_qubits);
            if (!built) return fail(built.error());
            // The qubit count is read before the call that moves `built`, because the order in
            // which function arguments are evaluated is unspecified.
            const uint64_t nq = built->n_qubits;
            return suite(std::move(built).value(), "FastUnionFind", nq);
        }
        case BenchmarkFamily::bposd: {
            // A rate of exactly 0 is passed on as 0.01.
            auto built = build_bposd_decoder(check_to_qubits, n_qubits, BpMethod::exact, 0, p > 0.0 ? p : 0.01);
            if (!built) return fail(built.error());
            const uint64_t nq = built->n_qubits;
            return suite(std::move(built).value(), "BPOSD", nq);
        }
        case BenchmarkFamily::lookup_table: {
            auto built = build_lookup_table_decoder(check_to_qubits, n_qubits);
            if (!built) return fail(built.error());
            const uint64_t nq = built->n_qubits;
            return suite(std::move(built).value(), "LookupTable", nq);
        }
        case BenchmarkFamily::cascade: {
            // This builder's result is used without a failure check and moved whole into the
            // variant's unique_ptr alternative.
            auto built = build_cascade_decoder(check_to_qubits, n_qubits, std::nullopt, std::nullopt);
            const uint64_t nq = built->n_qubits;
            return suite(std::move(built), "HybridCascade", nq);
        }
        case BenchmarkFamily::sparse_blossom: {
            auto built = build_sparse_blossom_decoder(check_to_qubits, n_qubits, std::nullopt);
            if (!built) throw std::runtime_error(built.error());  // only a code without checks
            const uint64_t nq = built->n_qubits;
            return suite(std::move(built).value(), "SparseBlossom", nq);
        }
        // Blossom leaves the switch to be built below, which also covers any value outside the
        // enum.
        case BenchmarkFamily::blossom:
            break;
    }
    auto built = build_blossom_decoder(check_to_qubits, n_qubits, std::nullopt);
    if (!built) throw std::runtime_error(built.error());  // only a code without checks
    const uint64_t nq = built->n_qubits;
    return suite(std::move(built).value(), "Blossom", nq);
}

std::vector<uint8_t> decode_with_backend(const BenchmarkSuite& suite, std::span<const uint8_t> syndrome) {
    // One overload per variant alternative. Union-find and sparse blossom return a Result whose
    // error is rethrown as std::runtime_error; the other decoders return the correction directly.
    struct Visitor {
        std::span<const uint8_t> syndrome;
        std::vector<uint8_t> operator()(const BlossomDecoder& d) { return blossom_decode(d, d.graph, syndrome); }
        std::vector<uint8_t> operator()(const DecodingGraph& g) {
            auto r = fast_decode(g, syndrome);
            if (!r) throw std::runtime_error(r.error());
            return std::move(r).value();
        }
        std::vector<uint8_t> operator()(const SparseBlossomDecoder& d) {
            auto r = sparse_blossom_decode(d, syndrome);
            if (!r) throw std::runtime_error(r.error());
            return std::move(r).value();
        }
        std::vector<uint8_t> operator()(const BpOsdCore& c) { return bposd_decode(c, syndrome); }
        std::vector<uint8_t> operator()(const LookupTableCore& c) { return lookup_decode(c, syndrome); }
        // The cascade is held through a unique_ptr, so it is dereferenced before decoding.
        std::vector<uint8_t> operator()(const std::unique_ptr<HybridCascadeCore>& c) {
            return cascade_decode(*c, syndrome);
        }
    };
    return std::visit(Visitor{syndrome}, suite.backend);
}

uint64_t backend_syndrome_length(const BenchmarkSuite& suite) {
    // Only the cascade is reached through a pointer; every other alternative exposes n_checks as a
    // member.
    return std::visit(
        [](const auto& d) -> uint64_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(d)>, std::unique_ptr<HybridCascadeCore>>)
                return d->n_checks;
            else
                return d.n_checks;
        },
        suite.backend);
}

SampledSyndromes sample_benchmark_syndromes(const CheckLists& checks, uint64_t n_qubits, uint64_t n_samples,
                                            uint64_t seed, double phys_error) {
    const uint64_t n_checks = checks.size();
    // Refuses sizes that overflow or exceed what a byte vector can hold before allocating
    // anything, reporting them as std::bad_alloc.
    const auto total = checked_mul<uint64_t>(n_samples, n_checks);
    if (!total || *total > std::vector<uint8_t>().max_size() || n_qubits > std::vector<uint8_t>().max_size())
        throw std::bad_alloc();
    SampledSyndromes out;
    out.bytes.assign(static_cast<size_t>(*total), 0);
    std::vector<uint8_t> error(static_cast<size_t>(n_qubits));
    // The same seed yields the same syndromes, so runs can be repeated.
    Wyrand rng{seed};
    for (uint64_t s = 0; s < n_samples; ++s) {
        stop_point();
        // The comparison is strict, so phys_error 0 never flips a qubit.
        for (uint64_t q = 0; q < n_qubits; ++q) error[q] = phys_error > rng.uniform() ? 1 : 0;
        uint8_t* row = out.bytes.data() + s * n_checks;
        for (uint64_t c = 0; c < n_checks; ++c) {
            uint8_t bit = 0;
            for (uint32_t q : checks[c])
                if (q < n_qubits) bit ^= error[q];
            row[c] = bit;
            // Counts the ones over every sample; run_benchmark divides it by n_samples to get the
            // mean defect count.
            out.set_bits += bit;
        }
    }
    return out;
}

uint64_t benchmark_repetitions(uint64_t syndrome_length) {
    // Length 24 gives 512 / 24 = 21 repetitions; length 2 gives 256, cut to 128; length 100 gives
    // 5, raised to 8; length 0 is treated as 1 and gives 128.
    return std::clamp<uint64_t>(512 / std::max<uint64_t>(syndrome_length, 1), 8, 128);
}

uint64_t count_unfaithful(const CheckLists& checks, std::span<const uint8_t> syndromes, uint64_t n_samples,
                          const SyndromeDecode& decode, std::vector<uint8_t>* flags) {
    const uint64_t n_checks = checks.size();
    if (flags) flags->assign(static_cast<size_t>(n_samples), 0);
    uint64_t count = 0;
    for (uint64_t s = 0; s < n_samples; ++s) {
        stop_point();
        const auto syn = syndromes.subspan(s * n_checks, n_checks);
        // Only bit 0 of each syndrome byte is compared, and a correction that reproduces_syndrome
        // rejects marks its sample.
        if (!reproduces_syndrome(checks, decode(syn), syn, SyndromeByte::low_bit, ShortSyndrome::reads_as_zero)) {
            ++count;
            if (flags) (*flags)[s] = 1;
        }
    }
    return count;
}

LatencyStatistics latency_statistics(std::vector<double> latencies_us) {
    LatencyStatistics st;
    const size_t n = latencies_us.size();
    if (n == 0) return st;
    std::sort(latencies_us.begin(), latencies_us.end());
    double sum = 0.0;
    for (double v : latencies_us) sum += v;
    st.mean = sum / static_cast<double>(n);
    // For even n this takes the upper median: n = 4 gives index 2, the third smallest.
    st.p50 = latencies_us[n / 2];
    // Index floor(0.99 n), capped at n - 1: n = 100 gives 99, the maximum; n = 1000 gives 990.
    st.p99 = latencies_us[std::min(n - 1, static_cast<size_t>(std::floor(0.99 * static_cast<double>(n))))];
    st.min = latencies_us.front();
    st.max = latencies_us.back();
    // Decodes per second from the mean in microseconds; flooring the mean at 0.001 turns a zero
    // mean into 1e9 instead of a division by zero.
    st.throughput = saturate_to_u64(1e6 / std::max(st.mean, 0.001));
    return st;
}

std::array<double, 2> wilson_interval(double p, uint64_t n) {
    // z is the two-sided 95 % normal quantile, and z2 is its square.
    constexpr double z = 1.959963984540054;
    constexpr double z2 = 3.8414588206941254;
    const double nf = static_cast<double>(n);
    // n must be above 0, otherwise nf is 0 and every term divides by zero. For p = 0 and n = 100
    // the centre and the half-width are both about 0.0185, giving roughly [0, 0.037].
    const double d = 1.0 + z2 / nf;
    const double centre = (p + z2 / (2.0 * nf)) / d;
    const double half = z * std::sqrt(p * (1.0 - p) / nf + z2 / (4.0 * nf * nf)) / d;
    return {std::clamp(centre - half, 0.0, 1.0), std::clamp(centre + half, 0.0, 1.0)};
}

double round_decimals(double x, int k) {
    // Rounds halves away from zero: 0.0012345 with k = 3 gives 0.001.
    const double scale = std::pow(10.0, k);
    return std::round(x * scale) / scale;
}

std::string rfc3339_utc(int64_t unix_seconds, uint32_t nanos) {
    const time_t t = static_cast<time_t>(unix_seconds);
    tm parts{};
    // gmtime_r breaks the seconds down in UTC, and the offset is always written as +00:00.
    gmtime_r(&t, &parts);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string out = buf;
    if (nanos != 0) {
        // Uses the shortest exact width: 250000000 ns gives ".250", 2000 ns gives ".000002" and
        // 1500 ns gives ".000001500".
        if (nanos % 1000000 == 0)
            std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
        else if (nanos % 1000 == 0)
            std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
        else
            std::snprintf(buf, sizeof buf, ".%09u", nanos);
        out += buf;
    }
    return out + "+00:00";
}

std::string rfc3339_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return rfc3339_utc(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

BenchmarkReport run_benchmark(const BenchmarkSuite& suite, BenchmarkTrace* trace, BenchmarkProgress* progress) {
    BenchmarkProgress unused;
    // With no caller's record, progress goes to a local that is discarded; either way it starts at
    // zero.
    BenchmarkProgress& done = progress ? *progress : unused;
    done = {};
    BenchmarkReport report;
    report.version = kReportVersion;
    report.decoder_type = suite.label;
    report.n_samples = suite.n_samples;
    report.phys_error = suite.phys_error;
    const uint64_t n = suite.n_samples;
    // With no samples, nothing is decoded: latencies stay zero and the Wilson pair keeps its
    // default {0, 1}.
    if (n == 0) {
        report.timestamp = rfc3339_now();
        return report;
    }
    const uint64_t n_checks = suite.check_to_qubits.size();
    // Every sample's syndrome, latency and faithfulness flag are held at once,
    // beside one error row: refuse what the machine cannot hold up front.
    const uint64_t per_sample = add_or_bad_alloc(n_checks, sizeof(double) + 1);
    // Each sample needs n_checks syndrome bytes, one double and one flag byte; for example 24
    // checks and 1000 samples give 33 bytes each, 33000 in all, plus one error row.
    require_memory(add_or_bad_alloc(mul_or_bad_alloc(n, per_sample), suite.n_qubits));
    SampledSyndromes sampled =
        sample_benchmark_syndromes(suite.check_to_qubits, suite.n_qubits, n, suite.seed, suite.phys_error);
    // The view points into sampled.bytes, which is moved into the trace only after its last use.
    auto syndrome = [&](uint64_t s) {
        return std::span<const uint8_t>(sampled.bytes.data() + s * n_checks, n_checks);
    };
    const double n_f = static_cast<double>(n);

    for (uint64_t i = 0; i < kWarmupDecodes; ++i) {
        stop_point();
        (void)decode_with_backend(suite, syndrome(0));
    }

    // Repetitions follow the held decoder's check count, not the length of the suite's check list.
    const uint64_t reps = benchmark_repetitions(backend_syndrome_length(suite));
    std::vector<double> latencies(static_cast<size_t>(n));
    for (uint64_t s = 0; s < n; ++s) {
        stop_point();
        const auto syn = syndrome(s);
        Stopwatch clock;
        for (uint64_t r = 0; r < reps; ++r) {
            // A stopped sample's partial latency is never stored.
            if (r > 0) stop_point();
            (void)decode_with_backend(suite, syn);
        }
        // The stopwatch spans every repetition, so the stored latency is the mean time of one
        // decode of this sample.
        latencies[s] = clock.elapsed_us() / static_cast<double>(reps);
        // Updated only after the latency is stored, so samples_timed counts complete samples.
        done.samples_timed = s + 1;
    }

    std::vector<uint8_t> unfaithful;
    // A second, untimed decode of each sample; samples_checked rises once that decode returns,
    // before its result is verified.
    const uint64_t n_unfaithful = count_unfaithful(
        suite.check_to_qubits, sampled.bytes, n,
        [&](std::span<const uint8_t> syn) {
            auto correction = decode_with_backend(suite, syn);
            ++done.samples_checked;
            return correction;
        },
        &unfaithful);

    const LatencyStatistics st = latency_statistics(latencies);
    // Division is safe here because the n == 0 case has already returned.
    const double rate = static_cast<double>(n_unfaithful) / n_f;
    report.n_defects_mean = round_decimals(static_cast<double>(sampled.set_bits) / n_f, 3);
    report.latency_mean_us = round_decimals(st.mean, 3);
    report.latency_p50_us = round_decimals(st.p50, 3);
    report.latency_p99_us = round_decimals(st.p99, 3);
    report.latency_min_us = round_decimals(st.min, 3);
    report.latency_max_us = round_decimals(st.max, 3);
    report.throughput = st.throughput;
    report.n_unfaithful = n_unfaithful;
    report.unfaithful_rate = round_decimals(rate, 6);
    // The interval is built from the unrounded rate.
    report.unfaithful_rate_wilson95 = wilson_interval(rate, n);
    report.timestamp = rfc3339_now();
    // The buffers are moved out only here, after every step that reads them.
    if (trace) {
        trace->syndromes = std::move(sampled.bytes);
        trace->latencies_us = std::move(latencies);
        trace->unfaithful = std::move(unfaithful);
        trace->repetitions = reps;
    }
    return report;
}

ReportJson benchmark_report_json(const BenchmarkReport& r) {
    ReportJson j = ReportJson::object();
    j["version"] = r.version;
    j["decoder_type"] = r.decoder_type;
    j["n_samples"] = r.n_samples;
    j["phys_error"] = r.phys_error;
    j["n_defects_mean"] = r.n_defects_mean;
    j["latency_mean_us"] = r.latency_mean_us;
    j["latency_p50_us"] = r.latency_p50_us;
    j["latency_p99_us"] = r.latency_p99_us;
    j["latency_min_us"] = r.latency_min_us;
    j["latency_max_us"] = r.latency_max_us;
    j["throughput"] = r.throughput;
    j["n_unfaithful"] = r.n_unfaithful;
    j["unfaithful_rate"] = r.unfaithful_rate;
    // The interval's two bounds are written as a two-element JSON array, lower bound first.
    j["unfaithful_rate_wilson95"] = {r.unfaithful_rate_wilson95[0], r.unfaithful_rate_wilson95[1]};
    j["timestamp"] = r.timestamp;
    return j;
}

}  // namespace velmor
