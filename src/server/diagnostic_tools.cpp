/*
 * Implements the server's diagnostic tools, each taking parsed JSON arguments and answering a JSON
 * value or a failure text. benchmark_decoder reads its arguments in a fixed order and refuses
 * oversized or overlong work before anything is allocated or built. It then builds and runs a
 * benchmark suite under a deadline, and turns an interruption into a progress message. The other
 * tools answer constant data, chosen environment variables, cache and warm-up state, or a
 * rule-based decoder recommendation; backend_health combines a CUDA probe with a warm-up snapshot.
 */
#include "server/diagnostic_tools.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "benchmark/benchmark_suite.h"
#include "benchmark/ler_benchmark.h"
#include "common/checked.h"
#include "common/stop.h"
#include "common/utf8.h"
#include "gpu/cuda_runtime.h"
#include "server/decoder_factory.h"
#include "server/tool_args.h"
#include "server/warmup.h"
#include "velmor_version.h"

namespace velmor::server {

namespace {

// Both get_decoder_info and get_server_env report this same build constant.
constexpr const char* kLibraryVersion = kVersion;

// A report keeps its record order; inside a tool result its keys print sorted
// like every object of the server.
Result<Json> as_tool_json(const ReportJson& report) {
    // The report goes to text and back to Json, so any parse failure becomes a failure result
    // instead of an exception leaving the tool.
    try {
        return Json::parse(pretty_report(report));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Only A to Z are changed; other bytes, including UTF-8 sequences, pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The variable's value when it is set and valid UTF-8, else the default.
std::string env_or(const char* name, const char* fallback) {
    // A variable set to the empty string counts as set, so it answers "" rather than the default.
    return std::string(env_utf8(name).value_or(fallback));
}

// Pairs of checks that share a qubit below n_qubits, counted per qubit:
// the edges a matching build makes.
uint64_t matching_edges(const CheckLists& checks, uint64_t n_qubits) {
    // Indices at or beyond n_qubits are skipped, so only those qubits are counted.
    std::vector<uint32_t> degree(static_cast<size_t>(n_qubits), 0);  // n_qubits <= kMaxQubits
    for (const Check& c : checks)
        for (uint32_t q : c)
            if (q < n_qubits) ++degree[q];
    uint64_t pairs = 0;  // at most kMaxEdges^2 / 2: no overflow
    // Each qubit shared by k checks adds k(k-1)/2 pairs: for example, 2400 checks all on qubits 0,
    // 1 and 2 give 3 * 2400 * 2399 / 2 = 8,636,400.
    for (uint64_t k : degree)
        if (k > 1) pairs += k * (k - 1) / 2;
    return pairs;
}

// Builds the deadline failure text from how far run_benchmark got, as filled into the progress
// record.
std::string deadline_message(const BenchmarkProgress& done, uint64_t n_samples) {
    const std::string seconds = std::to_string(kBenchmarkDeadline.count());
    std::string where = std::to_string(done.samples_timed) + " of " + std::to_string(n_samples) + " samples";
    // Once every sample is timed, the run was stopped while checking corrections, so that count is
    // added.
    if (done.samples_timed == n_samples && n_samples > 0)
        where += ", checking their corrections (" + std::to_string(done.samples_checked) + " checked)";
    return "benchmark_decoder: stopped at the " + seconds + "s deadline after " + where +
           "; lower n_samples or the code size";
}

}  // namespace

// Errors come from the first failing read in this order: check_to_qubits, n_qubits, n_samples,
// then decoder_type; seed and phys_error never fail and keep their defaults when mistyped.
Result<Json> benchmark_decoder_tool(const Json& arguments) {
    constexpr std::string_view prefix = "benchmark_decoder";
    auto checks = read_check_to_qubits_arg(prefix, arguments);
    if (!checks) return fail(checks.error());
    auto n_qubits = read_n_qubits_arg(prefix, arguments);
    if (!n_qubits) return fail(n_qubits.error());
    auto n_samples = read_n_samples_arg(prefix, arguments);
    if (!n_samples) return fail(n_samples.error());
    uint64_t seed = 42;
    // A negative or fractional seed is ignored and 42 is kept.
    if (const Json* v = find_arg(arguments, "seed"); v && is_non_negative_integer(*v))
        seed = non_negative_integer_value(*v);
    double phys_error = 0.01;
    if (const Json* v = find_arg(arguments, "phys_error"); v && v->is_number()) phys_error = v->get<double>();
    // A missing or non-string decoder_type falls back to "blossom" before normalising.
    auto family = normalize_decoder_type(decoder_type_arg(arguments, "blossom"));
    if (!family) return fail(family.error());

    // The syndromes of every sample are held at once: refuse before allocating.
    const auto bytes = checked_mul<uint64_t>(*n_samples, checks->size());
    // For example, 10^6 samples of 2000 checks need 2 * 10^9 bytes, above 2^30; an overflowing
    // product is refused too and reported as "overflow".
    if (!bytes || *bytes > kMaxBenchmarkSyndromeBytes)
        return fail("benchmark_decoder: n_samples * n_checks too large (" +
                    (bytes ? std::to_string(*bytes) : std::string("overflow")) + " > " +
                    std::to_string(kMaxBenchmarkSyndromeBytes) + ")");

    // Sampling draws once per qubit and sample, and every decode returns a
    // row of n_qubits bytes; n_qubits, when absent, comes from the largest
    // index alone, so bound this product the same way.
    const auto draws = checked_mul<uint64_t>(*n_samples, n_qubits->value_or(default_n_qubits(*checks)));
    // With n_qubits given as 10^6 and 10^6 samples, the product is 10^12 and is refused.
    if (!draws || *draws > kMaxBenchmarkSyndromeBytes)
        return fail("benchmark_decoder: n_samples * n_qubits too large (" +
                    (draws ? std::to_string(*draws) : std::string("overflow")) + " > " +
                    std::to_string(kMaxBenchmarkSyndromeBytes) + ")");

    // The builds have no stop point: refuse up front what they cannot finish.
    const BenchmarkFamily built = benchmark_family(*family);
    // Only the BP-OSD family is checked for its elimination matrix; the matching families are
    // checked for edges; other families go straight to the build.
    if (built == BenchmarkFamily::bposd) {
        if (Status s = check_osd_matrix_size(*checks, *n_qubits); !s) return fail(s.error());
    } else if (built == BenchmarkFamily::blossom || built == BenchmarkFamily::sparse_blossom ||
               built == BenchmarkFamily::cascade) {
        // Uses the same qubit count as the draw bound, so indices beyond a given n_qubits make no
        // edges.
        const uint64_t edges = matching_edges(*checks, n_qubits->value_or(default_n_qubits(*checks)));
        if (edges > kMaxBenchmarkMatchingEdges)
            return fail("benchmark_decoder: too many matching edges, check pairs sharing a qubit (" +
                        std::to_string(edges) + " > " + std::to_string(kMaxBenchmarkMatchingEdges) + ")");
    }

    BenchmarkReport report;
    BenchmarkProgress progress;
    try {
        // The stop point covers both the suite build and the run; reaching it throws
        // StopRequested, caught below.
        StopScope deadline(StopScope::Clock::now() + kBenchmarkDeadline);
        // checks is moved away here and not read again; n_qubits is passed still optional.
        auto suite = build_benchmark_suite(std::move(checks).value(), *n_qubits, *n_samples, seed, phys_error, *family);
        if (!suite) return fail(suite.error());
        report = run_benchmark(*suite, nullptr, &progress);
    } catch (const StopRequested&) {
        return fail(deadline_message(progress, *n_samples));
    }
    // Reached only when the run finished before the deadline.
    return as_tool_json(benchmark_report_json(report));
}

Result<Json> run_ler_benchmark_tool(const Json&) { return as_tool_json(ler_rows_json(run_ler_suite())); }

// Arguments are ignored; the answer is the same on every call.
Result<Json> get_decoder_info_tool(const Json&) {
    return Json{
        {"version", kLibraryVersion},
        {"decoder_types",
         {"UnionFind", "FastUnionFind", "Blossom", "SparseBlossom", "SlidingWindow", "Streaming", "LookupTable",
          "BPOSD", "NeuralPredecoder", "GNNPredecoder", "HybridDecoder", "HybridCascade", "AutoDecoder"}},
        {"capabilities",
         {"decode", "batch_decode", "parallel_batch_decode", "benchmark", "logical_error_rate", "grpc", "mcp",
          "metrics", "cuda", "opencl", "stripe_metered_billing"}},
    };
}

Json backend_health(bool gpu_available, const WarmupTable::Snapshot& warmup) {
    // Takes the first row with a matching name; a missing name or a non-finite latency both report
    // null.
    auto warmup_latency = [&](const char* name) -> Json {
        for (const LatencyRow& row : warmup.latencies)
            if (row.first == name) return std::isfinite(row.second) ? Json(row.second) : Json(nullptr);
        return nullptr;
    };
    auto probed = [](int tier, const char* name, bool available) {
        return Json{{"tier", tier}, {"name", name}, {"available", available}, {"probed", true}};
    };
    auto warmed = [&](int tier, const char* name) {
        return Json{{"tier", tier}, {"name", name}, {"available", true}, {"warmup_latency_us", warmup_latency(name)}};
    };
    // Tiers 1 to 3 report a probe, tiers 4 to 6 report always available with their warm-up
    // latency, and tier 7 carries neither field.
    Json tiers = Json::array({
        probed(1, "CUDA_BPOSD", gpu_available),
        probed(2, "OPENCL_BATCH", false),
        probed(3, "CPU_POOL_BATCH", true),
        warmed(4, "SPARSE_BLOSSOM"),
        warmed(5, "EXACT_BLOSSOM"),
        warmed(6, "FAST_UNION_FIND"),
        Json{{"tier", 7}, {"name", "PURE_PYTHON_FALLBACK"}, {"available", true}},
    });
    // prewarmed is true only when the snapshot is prewarmed and not poisoned; the active tier is 1
    // with a CUDA runtime, else 6.
    return Json{{"status", "healthy"},
                {"prewarmed", !warmup.poisoned && warmup.prewarmed},
                {"active_tier", gpu_available ? 1 : 6},
                {"tiers", std::move(tiers)}};
}

Result<Json> get_backend_health_tool(const Json&) {
    // The CUDA runtime is probed afresh on every call.
    const bool gpu = gpu::probe_cuda_runtime();
    return backend_health(gpu, warmup_table().snapshot());
}

Result<Json> clear_decoder_cache_tool(const Json&) {
    // A failing clear is passed through; otherwise its count is reported.
    auto removed = decoder_cache().clear();
    if (!removed) return fail(removed.error());
    return Json{{"cleared", true},
                {"entries_cleared", *removed},
                {"message", "Decoder factory cache successfully cleared."}};
}

// Unset or non-UTF-8 values report the defaults shown.
Result<Json> get_server_env_tool(const Json&) {
    // Exactly these keys: nothing else from the environment (keys, secrets) is ever reported.
    return Json{{"VELMOR_SILENT", env_or("VELMOR_SILENT", "0")},
                {"VELMOR_DEBUG", env_or("VELMOR_DEBUG", "0")},
                {"VELMOR_BLOSSOM_K_MULT", env_or("VELMOR_BLOSSOM_K_MULT", "2.0")},
                {"LIBRARY_VERSION", kLibraryVersion}};
}

Result<Json> recommend_decoder_tool(const Json& arguments) {
    // Arguments of the wrong type are ignored and these defaults kept.
    std::string code_family = "surface", priority = "accuracy";
    uint64_t distance = 5;
    if (const Json* v = find_arg(arguments, "code_family"); v && v->is_string()) code_family = v->get<std::string>();
    if (const Json* v = find_arg(arguments, "priority"); v && v->is_string()) priority = v->get<std::string>();
    if (const Json* v = find_arg(arguments, "distance"); v && is_non_negative_integer(*v))
        distance = non_negative_integer_value(*v);
    // Only the family is lowered for matching; the answer echoes code_family as given, while
    // priority is compared case-sensitively.
    const std::string family = ascii_lower(code_family);
    std::string recommended, reason = "Graphlike code optimized for selected distance and priority";
    // The family test comes first, so a qLDPC or hyperedge family gets BPOSD whatever the
    // priority.
    if (family.find("qldpc") != std::string::npos || family.find("hyperedge") != std::string::npos) {
        recommended = "BPOSD";
        reason = "Hyperedge/qLDPC code requires matrix-based BP-OSD";
    } else if (priority == "latency" || priority == "speed") {
        recommended = "FastUnionFind";
    } else {
        // The default distance of 5 gives Blossom; 6 and above give SparseBlossom.
        recommended = distance <= 5 ? "Blossom" : "SparseBlossom";
    }
    return Json{{"recommended_decoder", recommended},
                {"code_family", code_family},
                {"distance", distance},
                {"priority", priority},
                {"reason", reason}};
}

}  // namespace velmor::server
