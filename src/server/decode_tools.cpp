/*
 * Implements the six decoding tool handlers: each reads its JSON arguments in a fixed order,
 * refuses invalid or oversized requests before building anything, runs a decoder, times the run
 * with a steady clock and returns a result record. The single-syndrome tools either go through
 * decode_with_factory, which caches decoders, or build a Blossom or cascade decoder per call under
 * a tier deadline. The batch tools pick a backend per family, decode a flat array of batch_size ×
 * n_checks syndrome bytes, and check the rows with is_faithful.
 */
#include "server/decode_tools.h"

#include <cmath>
#include <memory>

#include "bp/bp_osd.h"
#include "bp/lookup_table.h"
#include "core/batch.h"
#include "core/decoding_graph.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "server/decoder_factory.h"
#include "server/timed_decode.h"
#include "server/tool_args.h"

namespace velmor::server {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the bytes whose lowest bit is set, so the correction {1, 0, 3} weighs 2; this gives the
// weight and the defect counts in the results.
uint64_t odd_bytes(std::span<const uint8_t> bytes) {
    uint64_t n = 0;
    for (uint8_t b : bytes) n += b & 1;
    return n;
}

// A non-finite time becomes JSON null rather than a number.
Json elapsed_json(double ms) { return std::isfinite(ms) ? Json(ms) : Json(nullptr); }

// The reads shared by the four single-syndrome tools.
struct SingleArgs {
    CheckLists checks;
    std::optional<uint64_t> n_qubits;
    std::vector<uint8_t> syndrome;
};

// Reads checks first, then n_qubits, then the syndrome, whose length is checked against the number
// of checks. It returns the first failure, so an argument list with several faults reports only
// the earliest.
Result<SingleArgs> read_single_args(std::string_view tool, const Json& arguments) {
    Result<CheckLists> checks = read_check_to_qubits_arg(tool, arguments);
    if (!checks) return fail(checks.error());
    Result<std::optional<uint64_t>> n_qubits = read_n_qubits_arg(tool, arguments);
    if (!n_qubits) return fail(n_qubits.error());
    Result<std::vector<uint8_t>> syndrome = read_syndrome_arg(tool, arguments, checks->size());
    if (!syndrome) return fail(syndrome.error());
    return SingleArgs{std::move(checks).value(), *n_qubits, std::move(syndrome).value()};
}

// The reads shared by the two batch tools, through the length check.
struct BatchArgs {
    CheckLists checks;
    std::optional<uint64_t> n_qubits;
    std::vector<uint8_t> flat;
    uint64_t batch_size = 0;
};

// Batches follow the same order: checks, n_qubits, syndromes_flat, batch_size, then
// check_flat_length, which requires flat length = batch_size × n_checks. For example, 2 bytes
// against batch_size 3 and 1 check are refused.
Result<BatchArgs> read_batch_args(std::string_view tool, const Json& arguments) {
    Result<CheckLists> checks = read_check_to_qubits_arg(tool, arguments);
    if (!checks) return fail(checks.error());
    Result<std::optional<uint64_t>> n_qubits = read_n_qubits_arg(tool, arguments);
    if (!n_qubits) return fail(n_qubits.error());
    Result<std::vector<uint8_t>> flat = read_syndromes_flat_arg(arguments);
    if (!flat) return fail(flat.error());
    Result<uint64_t> batch = read_batch_size_arg(tool, arguments);
    if (!batch) return fail(batch.error());
    if (Status s = check_flat_length(flat->size(), *batch, checks->size()); !s) return fail(s.error());
    return BatchArgs{std::move(checks).value(), *n_qubits, std::move(flat).value(), *batch};
}

// Refuses a batch whose corrections would exceed the output bound, before
// anything is built or allocated.
Status check_output_size(uint64_t batch_size, uint64_t row_width) {
    uint64_t bytes = batch_size * row_width;  // both at most 2^32: no overflow
    // For example, 10^6 rows of 10^6 qubits give 10^12 bytes, well over the bound, so the call is
    // refused.
    if (bytes > kMaxBatchOutputBytes)
        return fail("Invalid params: batch_size * n_qubits too large (" + std::to_string(bytes) + " > " +
                    std::to_string(kMaxBatchOutputBytes) + ")");
    return {};
}

Json build_batch_result(const std::vector<uint8_t>& corrections, const BatchArgs& a, uint64_t n_qubits,
                        uint64_t n_checks, double elapsed_ms, std::string_view display_name) {
    // A corrections buffer of the wrong length is reported unfaithful without checking any rows.
    // Otherwise row i's syndrome starts at i × n_checks in the flat input and its correction at i
    // × n_qubits, and the loop stops at the first row that fails.
    bool faithful = corrections.size() == a.batch_size * n_qubits;
    for (uint64_t i = 0; faithful && i < a.batch_size; ++i) {
        std::span<const uint8_t> syndrome(a.flat.data() + i * n_checks, n_checks);
        std::span<const uint8_t> row(corrections.data() + i * n_qubits, n_qubits);
        faithful = is_faithful(a.checks, syndrome, row);
    }
    return Json{{"corrections_flat", corrections},
                {"n_qubits", n_qubits},
                {"n_checks", n_checks},
                {"batch_size", a.batch_size},
                {"decoder_used", display_name},
                {"elapsed_ms", elapsed_json(elapsed_ms)},
                {"faithful", faithful}};
}

Failure batch_unsupported(const std::string& family) {
    return fail("batch_decode is not supported for decoder_type '" + family +
                "'. Supported batch decoder types are: unionfind, fastunionfind, blossom, sparseblossom, bposd, "
                "beliefmatching, cascade, lookuptable.");
}

Result<Json> decode_with_family(std::string_view tool, const char* default_family, const Json& arguments) {
    Result<SingleArgs> a = read_single_args(tool, arguments);
    if (!a) return fail(a.error());
    Result<std::string> family = normalize_decoder_type(decoder_type_arg(arguments, default_family));
    if (!family) return fail(family.error());
    // The clock starts after the arguments are read, so elapsed_ms covers the cache lookup or
    // build as well as the decode.
    Clock::time_point start = Clock::now();
    Result<FactoryDecode> d = decode_with_factory(*family, a->checks, a->n_qubits, a->syndrome, arguments);
    if (!d) return fail(d.error());
    double ms = elapsed_ms_since(start);
    Json result = build_decode_result(d->correction, a->checks, a->syndrome, ms, d->decoder_used);
    // build_decode_result writes false here; the factory's answer replaces it.
    result["cache_hit"] = d->cache_hit;
    return result;
}

}  // namespace

// Only the lowest bit counts in the comparison: parity XORs whole bytes, but the test masks bit 0.
// With no checks, every correction is faithful.
bool is_faithful(const CheckLists& checks, std::span<const uint8_t> syndrome, std::span<const uint8_t> correction) {
    for (size_t i = 0; i < checks.size(); ++i) {
        uint8_t parity = 0;
        for (uint32_t q : checks[i])
            if (q < correction.size()) parity ^= correction[q];
        if (i < syndrome.size() && ((parity ^ syndrome[i]) & 1)) return false;
    }
    return true;
}

// Names are matched exactly and case-sensitively, so "bposd", "LookupTable", "Auto" and
// "BatchDecoder" all fall to 5.
int backend_tier(std::string_view name) {
    if (name == "BPOSD") return 1;
    if (name == "Blossom" || name == "SparseBlossom") return 2;
    if (name == "Hybrid" || name == "Cascade" || name == "HybridCascade") return 3;
    if (name == "UnionFind" || name == "FastUnionFind") return 4;
    return 5;
}

double elapsed_ms_since(Clock::time_point start) {
    Clock::duration d = Clock::now() - start;
    // A negative count is reported as 0.0 ms.
    if (d.count() < 0) return 0.0;
    // Whole seconds and the nanosecond remainder are converted separately: 1,500,000,000 ns gives
    // 1 s and 500,000,000 ns, hence (1 + 0.5) × 1000 = 1500.0 ms.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

Json build_decode_result(const std::vector<uint8_t>& correction, const CheckLists& checks,
                         std::span<const uint8_t> syndrome, double elapsed_ms, std::string_view display_name) {
    // n_qubits is the correction's length, and correction_weight and n_defects count odd bytes, so
    // the syndrome {1, 2} has one defect.
    return Json{{"correction", correction},
                {"n_qubits", correction.size()},
                {"n_checks", checks.size()},
                {"decoder_used", display_name},
                {"backend_tier", backend_tier(display_name)},
                {"elapsed_ms", elapsed_json(elapsed_ms)},
                {"correction_weight", odd_bytes(correction)},
                {"n_defects", odd_bytes(syndrome)},
                {"faithful", is_faithful(checks, syndrome, correction)},
                {"cache_hit", false}};
}

Result<Json> decode_syndrome_tool(const Json& arguments) {
    return decode_with_family("decode_syndrome", "unionfind", arguments);
}

Result<Json> decode_hyperedge_tool(const Json& arguments) {
    return decode_with_family("decode_hyperedge", "bposd", arguments);
}

Result<Json> decode_syndrome_blossom_tool(const Json& arguments) {
    Result<SingleArgs> a = read_single_args("decode_syndrome_blossom", arguments);
    if (!a) return fail(a.error());
    Clock::time_point start = Clock::now();
    // A fresh Blossom decoder is built on every call, outside the cache, and the timing includes
    // that build; the decoder is then moved into the deadline call under the "Blossom" tier
    // budget.
    Result<BlossomDecoder> built = build_blossom_decoder(a->checks, a->n_qubits, std::nullopt);
    if (!built) return fail(built.error());
    auto decoder = std::make_unique<BlossomDecoder>(std::move(built).value());
    Result<std::vector<uint8_t>> correction =
        decode_blossom_with_deadline(tier_timeout_budget("Blossom"), std::move(decoder), a->syndrome);
    if (!correction) return fail(correction.error());
    return build_decode_result(*correction, a->checks, a->syndrome, elapsed_ms_since(start), "Blossom");
}

Result<Json> decode_syndrome_cascade_tool(const Json& arguments) {
    Result<SingleArgs> a = read_single_args("decode_syndrome_cascade", arguments);
    if (!a) return fail(a.error());
    const Json* limit = find_arg(arguments, "max_accept_weight");
    std::optional<uint64_t> max_accept_weight;
    // A max_accept_weight that is missing or not a non-negative integer is ignored rather than
    // refused, which leaves the limit unset.
    if (limit && is_non_negative_integer(*limit)) max_accept_weight = non_negative_integer_value(*limit);
    Clock::time_point start = Clock::now();
    std::unique_ptr<HybridCascadeCore> decoder;
    try {  // a code without checks is the only refusal, thrown by the build
        decoder = build_cascade_decoder(a->checks, a->n_qubits, std::nullopt, max_accept_weight);
    } catch (const std::runtime_error& e) {
        return fail(e.what());
    }
    Result<CascadeOutcome> out =
        decode_cascade_with_deadline(tier_timeout_budget("Cascade"), std::move(decoder), a->syndrome);
    if (!out) return fail(out.error());
    // The result is reported as "HybridCascade", which backend_tier places in tier 3, with the
    // cascade's prefilter_hits and escalations counters added.
    Json result = build_decode_result(out->correction, a->checks, a->syndrome, elapsed_ms_since(start), "HybridCascade");
    result["prefilter_hits"] = out->prefilter_hits;
    result["escalations"] = out->escalations;
    return result;
}

Result<Json> batch_decode_tool(const Json& arguments) {
    constexpr std::string_view tool = "batch_decode";
    Result<BatchArgs> a = read_batch_args(tool, arguments);
    if (!a) return fail(a.error());
    // The flat syndromes must be 0/1, and this is checked before the decoder type is normalized,
    // so a non-binary input is reported even when the family is unknown.
    if (Status s = check_flat_binary(a->flat); !s) return fail(s.error());
    Result<std::string> family = normalize_decoder_type(decoder_type_arg(arguments, "blossom"));
    if (!family) return fail(family.error());
    // The output width is n_qubits when given, otherwise default_n_qubits of the checks, and the
    // size bound is checked against it before any decoder is built.
    const uint64_t width = a->n_qubits.value_or(default_n_qubits(a->checks));
    if (Status s = check_output_size(a->batch_size, width); !s) return fail(s.error());

    Clock::time_point start = Clock::now();
    const std::string& f = *family;
    const uint64_t batch = a->batch_size;
    std::vector<uint8_t> out;
    const char* used = "";
    switch (factory_variant(f)) {
        case FactoryVariant::BPOSD: {
            // BP options are read only for this family, and the OSD matrix size is checked before
            // the build. The build passes 0.01 in the position where the factory passes the
            // requested noise_rate.
            Result<BpOptions> bp = read_bp_options_arg(arguments, has_hyperedges(a->checks) ? 2 : 0);
            if (!bp) return fail(bp.error());
            if (Status s = check_osd_matrix_size(a->checks, a->n_qubits); !s) return fail(s.error());
            Result<BpOsdCore> d = build_bposd_decoder(a->checks, a->n_qubits, bp->bp_method, bp->osd_order, 0.01);
            if (!d) return fail(d.error());
            out = bposd_decode_batch_flat(*d, a->flat, batch);
            used = "BPOSD";
            break;
        }
        case FactoryVariant::Blossom: {
            Result<BlossomDecoder> d = build_blossom_decoder(a->checks, a->n_qubits, std::nullopt);
            if (!d) return fail(d.error());
            Result<std::vector<uint8_t>> r = blossom_batch_decode(*d, a->flat, batch);
            if (!r) return fail(r.error());
            out = std::move(r).value();
            used = "Blossom";
            break;
        }
        case FactoryVariant::Cascade: {
            std::unique_ptr<HybridCascadeCore> d;
            // The cascade build refuses by throwing runtime_error, and that error becomes the
            // tool's error.
            try {
                d = build_cascade_decoder(a->checks, a->n_qubits, std::nullopt, std::nullopt);
            } catch (const std::runtime_error& e) {
                return fail(e.what());
            }
            out = cascade_decode_batch_par(*d, a->flat, batch);
            used = "Cascade";
            break;
        }
        case FactoryVariant::UnionFind:
            // The factory's fallback for every family it does not name.
            if (f != "unionfind") return batch_unsupported(f);
            [[fallthrough]];
        case FactoryVariant::FastUnionFind: {
            Result<DecodingGraph> d = make_uf_decoder(a->checks, a->n_qubits);
            if (!d) return fail(d.error());
            Result<std::vector<uint8_t>> r = batch_decode_rows(*d, a->flat, batch);
            if (!r) return fail(r.error());
            out = std::move(r).value();
            // Both Union-Find families report "BatchDecoder", which backend_tier places in tier 5.
            used = "BatchDecoder";
            break;
        }
        case FactoryVariant::LookupTable: {
            Result<LookupTableCore> d = build_lookup_table_decoder(a->checks, a->n_qubits);
            if (!d) return fail(d.error());
            out = lookup_decode_batch(*d, a->flat, batch);
            used = "LookupTable";
            break;
        }
        case FactoryVariant::SparseBlossom: {
            Result<SparseBlossomDecoder> d = build_sparse_blossom_decoder(a->checks, a->n_qubits, std::nullopt);
            if (!d) return fail(d.error());
            Result<std::vector<uint8_t>> r = sparse_blossom_batch_decode(*d, a->flat, batch);
            if (!r) return fail(r.error());
            out = std::move(r).value();
            used = "SparseBlossom";
            break;
        }
        // "hybrid" and "auto" have factory variants but no batch path.
        case FactoryVariant::Hybrid:
        case FactoryVariant::Auto: return batch_unsupported(f);
    }
    double ms = elapsed_ms_since(start);
    Json result = build_batch_result(out, *a, width, a->checks.size(), ms, used);
    // n_defects_total counts the odd bytes over every row of the flat input.
    result["n_defects_total"] = odd_bytes(a->flat);
    return result;
}

Result<Json> batch_decode_blossom_tool(const Json& arguments) {
    Result<BatchArgs> a = read_batch_args("batch_decode_blossom", arguments);
    if (!a) return fail(a.error());
    // The bound uses the argument width, while the result below uses the n_qubits and n_checks of
    // the built decoder.
    if (Status s = check_output_size(a->batch_size, a->n_qubits.value_or(default_n_qubits(a->checks))); !s)
        return fail(s.error());
    Clock::time_point start = Clock::now();
    Result<BlossomDecoder> d = build_blossom_decoder(a->checks, a->n_qubits, std::nullopt);
    if (!d) return fail(d.error());
    Result<std::vector<uint8_t>> out = blossom_batch_decode(*d, a->flat, a->batch_size);
    if (!out) return fail(out.error());
    double ms = elapsed_ms_since(start);
    return build_batch_result(*out, *a, d->n_qubits, d->n_checks, ms, "Blossom");
}

}  // namespace velmor::server
