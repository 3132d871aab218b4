/*
 * Builds, caches and runs decoders for the single-syndrome tools. decode_with_factory reads the
 * options and refuses oversized OSD matrices. It then fingerprints the code, family, options and
 * three environment variables with a keyed SipHash and looks the fingerprint up in a process-wide
 * DecoderCache; on a miss it builds and inserts, evicting first-in, first-out. The decode runs
 * under a tier deadline while holding the entry's own lock, so a cached decoder serves one decode
 * at a time. The streaming and sliding-window families skip the cache and are built per request.
 */
#include "server/decoder_factory.h"

#include <cstdlib>
#include <cstring>

#include "common/stop.h"
#include "common/utf8.h"
#include "core/decoder.h"
#include "core/utils.h"
#include "history/sliding_window.h"
#include "history/streaming.h"
#include "server/timed_decode.h"
#include "server/tool_args.h"

namespace velmor::server {
namespace {

constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

std::string length_mismatch(uint64_t length, uint64_t n_checks) {
    return "Syndrome length " + std::to_string(length) + " must match n_checks " + std::to_string(n_checks);
}

std::string hyperedge_refusal(const char* name) {
    return std::string("Invalid params: ") + name +
           " does not support hyperedge / qLDPC codes (qubits participating in >2 checks). Use Blossom, "
           "BeliefMatching, or BPOSD instead.";
}

// "beliefmatching" shares the BP-OSD variant and option reading with "bposd".
bool is_bp_family(std::string_view family) { return family == "bposd" || family == "beliefmatching"; }

// The families whose cached decoder runs an OSD elimination: the BP
// families, and the automatic one when it picks BP-OSD (qLDPC codes).
bool builds_bposd(std::string_view family, const FactoryOptions& o) {
    return is_bp_family(family) || (family == "auto" && o.is_qldpc);
}

// Serializes the fingerprint input. Integers are written little-endian at fixed widths, and text
// is followed by a 0xFF byte, which never occurs in UTF-8 text, so it marks where each string
// ends.
class ByteStream {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u32(uint32_t v) { le(v, 4); }
    void u64(uint64_t v) { le(v, 8); }
    void text(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        u8(0xFF);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    void le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> bytes_;
};

// An unset variable (or one that is not valid UTF-8) hashes as empty text.
std::string env_text(const char* name) { return std::string(env_utf8(name).value_or("")); }

}  // namespace

// Any family not named here, including "unionfind" itself, "streaming" and "slidingwindow", maps
// to UnionFind.
FactoryVariant factory_variant(std::string_view family) {
    if (family == "fastunionfind") return FactoryVariant::FastUnionFind;
    if (family == "blossom") return FactoryVariant::Blossom;
    if (family == "sparseblossom") return FactoryVariant::SparseBlossom;
    if (is_bp_family(family)) return FactoryVariant::BPOSD;
    if (family == "cascade") return FactoryVariant::Cascade;
    if (family == "hybrid") return FactoryVariant::Hybrid;
    if (family == "lookuptable") return FactoryVariant::LookupTable;
    if (family == "auto") return FactoryVariant::Auto;
    return FactoryVariant::UnionFind;
}

const char* display_name(FactoryVariant v) {
    switch (v) {
        case FactoryVariant::UnionFind: return "UnionFind";
        case FactoryVariant::FastUnionFind: return "FastUnionFind";
        case FactoryVariant::Blossom: return "Blossom";
        case FactoryVariant::SparseBlossom: return "SparseBlossom";
        case FactoryVariant::BPOSD: return "BPOSD";
        case FactoryVariant::Cascade: return "Cascade";
        case FactoryVariant::Hybrid: return "Hybrid";
        case FactoryVariant::LookupTable: return "LookupTable";
        case FactoryVariant::Auto: return "Auto";
    }
    return "UnionFind";
}

Result<FactoryOptions> read_factory_options(std::string_view family, const CheckLists& checks,
                                            std::optional<uint64_t> n_qubits, const Json& arguments) {
    FactoryOptions o;
    const Json* d = find_arg(arguments, "distance");
    // distance is the larger of the request and the estimate from the code. The request defaults
    // to 5 when absent or not a non-negative integer, so a request of 3 on a code estimated at 7
    // gives 7.
    uint64_t requested = d && is_non_negative_integer(*d) ? non_negative_integer_value(*d) : 5;
    o.distance = std::max(requested, estimate_distance(checks, n_qubits));
    const Json* noise = find_arg(arguments, "noise_rate");
    o.noise_rate = noise && noise->is_number() ? noise->get<double>() : 0.01;
    const Json* qldpc = find_arg(arguments, "is_qldpc");
    // An explicit boolean is_qldpc wins, even false on a code with hyperedges; otherwise the flag
    // follows has_hyperedges.
    o.is_qldpc = qldpc && qldpc->is_boolean() ? qldpc->get<bool>() : has_hyperedges(checks);
    if (is_bp_family(family)) {
        Result<BpOptions> bp = read_bp_options_arg(arguments, o.is_qldpc ? 2 : 0);
        if (!bp) return fail(bp.error());
        o.osd_order = bp->osd_order;
        o.bp_method = bp->bp_method;
    }
    return o;
}

const SipKey& fingerprint_key() {
    // The key is created once, on first use, and held through a pointer that is never freed, so it
    // stays valid for the whole process, including during static destruction.
    static const SipKey* key = new SipKey(random_sip_key());
    return *key;
}

uint64_t decoder_fingerprint(const CheckLists& checks, std::optional<uint64_t> n_qubits, std::string_view family,
                             const FactoryOptions& o, const SipKey& key) {
    ByteStream s;
    // Every list is length-prefixed and n_qubits carries a presence flag, so different codes
    // serialize differently; for example, checks {0,1},{2} and {0},{1,2} differ in their per-check
    // counts.
    s.u64(checks.size());
    for (const Check& c : checks) {
        s.u64(c.size());
        for (uint32_t q : c) s.u32(q);
    }
    if (n_qubits) {
        s.u64(1);
        s.u64(*n_qubits);
    } else {
        s.u64(0);
    }
    s.text(family);
    s.u64(o.distance);
    uint64_t noise_bits;
    // The noise rate enters by its bit pattern, so 0.0 and -0.0 give different fingerprints.
    std::memcpy(&noise_bits, &o.noise_rate, 8);
    s.u64(noise_bits);
    s.u8(o.is_qldpc ? 1 : 0);
    s.u64(o.osd_order);
    s.u8(o.bp_method == BpMethod::exact ? 1 : 0);
    // These three environment values are read on each call, so changing them selects a different
    // cache entry rather than reusing a decoder built under the old values.
    for (const char* name : {kEnvKMult, kEnvIntraPar, kEnvIntraThreads}) s.text(env_text(name));
    return siphash13(key, s.bytes());
}

Result<CachedDecoder> build_cached_decoder(FactoryVariant variant, CheckLists checks, std::optional<uint64_t> n_qubits,
                                           const FactoryOptions& o) {
    // The DecodingGraph is only a starting value for the variant; each case sets the decoder it
    // builds.
    CachedDecoder out{variant, checks.size(), DecodingGraph{}};
    switch (variant) {
        case FactoryVariant::UnionFind:
        case FactoryVariant::FastUnionFind: {
            const bool fast = variant == FactoryVariant::FastUnionFind;
            // Union-Find refuses both codes flagged qLDPC and codes that actually have hyperedges,
            // and the refusal names the variant.
            if (o.is_qldpc || has_hyperedges(checks)) return fail(hyperedge_refusal(fast ? "FastUnionFind" : "UnionFind"));
            Result<DecodingGraph> g = new_uf_decoder(std::move(checks), n_qubits);
            if (!g) return fail(g.error());
            out.decoder = std::move(g).value();
            return out;
        }
        case FactoryVariant::Blossom: {
            Result<BlossomDecoder> d = build_blossom_decoder(std::move(checks), n_qubits, std::nullopt);
            if (!d) return fail(d.error());
            out.decoder.emplace<BlossomDecoder>(std::move(d).value());
            return out;
        }
        case FactoryVariant::SparseBlossom: {
            Result<SparseBlossomDecoder> d = build_sparse_blossom_decoder(std::move(checks), n_qubits, std::nullopt);
            if (!d) return fail(d.error());
            out.decoder.emplace<SparseBlossomDecoder>(std::move(d).value());
            return out;
        }
        case FactoryVariant::BPOSD: {
            Result<BpOsdCore> d =
                build_bposd_decoder(std::move(checks), n_qubits, o.bp_method, o.osd_order, std::max(o.noise_rate, 1e-6));
            if (!d) return fail(d.error());
            out.decoder.emplace<BpOsdCore>(std::move(d).value());
            return out;
        }
        case FactoryVariant::LookupTable: {
            Result<LookupTableCore> d = build_lookup_table_decoder(std::move(checks), n_qubits);
            if (!d) return fail(d.error());
            out.decoder.emplace<LookupTableCore>(std::move(d).value());
            return out;
        }
        case FactoryVariant::Cascade:
            // The cascade and hybrid builds return no Result; a cascade refusal arrives as an
            // exception, which lookup_or_build catches.
            out.decoder = build_cascade_decoder(std::move(checks), n_qubits, std::nullopt, std::nullopt);
            return out;
        case FactoryVariant::Auto: {
            Result<AutoDecoderCore> d =
                build_auto_decoder(std::move(checks), n_qubits, o.distance, 1, o.noise_rate, o.is_qldpc);
            if (!d) return fail(d.error());
            out.decoder.emplace<AutoDecoderCore>(std::move(d).value());
            return out;
        }
        case FactoryVariant::Hybrid:
            out.decoder = std::make_unique<HybridDecoderCore>(build_hybrid_decoder(
                std::move(checks), n_qubits, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
            return out;
    }
    return fail("unknown decoder variant");  // not reached: every variant is handled
}

Result<std::vector<uint8_t>> cached_decode(CachedDecoder& d, std::span<const uint8_t> syndrome) {
    // The syndrome must hold exactly one byte per check the decoder was built with. Each variant
    // then reads the alternative that build_cached_decoder stored for that same variant.
    if (syndrome.size() != d.n_checks) return fail(length_mismatch(syndrome.size(), d.n_checks));
    switch (d.variant) {
        case FactoryVariant::UnionFind:
            return uf_decode(std::get<DecodingGraph>(d.decoder), syndrome);
        case FactoryVariant::FastUnionFind:
            return fast_decode(std::get<DecodingGraph>(d.decoder), syndrome);
        case FactoryVariant::Blossom: {
            const auto& b = std::get<BlossomDecoder>(d.decoder);
            return blossom_decode(b, b.graph, syndrome);
        }
        case FactoryVariant::SparseBlossom:
            return sparse_blossom_decode(std::get<SparseBlossomDecoder>(d.decoder), syndrome);
        case FactoryVariant::BPOSD:
            return bposd_decode(std::get<BpOsdCore>(d.decoder), syndrome);
        case FactoryVariant::LookupTable:
            return lookup_decode(std::get<LookupTableCore>(d.decoder), syndrome);
        case FactoryVariant::Cascade:
            return cascade_decode(*std::get<std::unique_ptr<HybridCascadeCore>>(d.decoder), syndrome);
        case FactoryVariant::Auto:
            return auto_decode(std::get<AutoDecoderCore>(d.decoder), syndrome);
        case FactoryVariant::Hybrid:
            return hybrid_decode(*std::get<std::unique_ptr<HybridDecoderCore>>(d.decoder), syndrome);
    }
    return fail(length_mismatch(syndrome.size(), d.n_checks));  // not reached: every variant is handled
}

// Fails when a failed holder has marked the lock; otherwise returns how many decoders were
// dropped.
Result<size_t> DecoderCache::clear() {
    PoisonGuard g(mu_);
    if (g.poisoned()) return fail(std::string("decoder cache lock poisoned: ") + kPoisonedLock);
    size_t n = map_.size();
    map_.clear();
    order_.clear();
    return n;
}

// Counts the entries whether or not the lock is marked.
size_t DecoderCache::size() {
    PoisonGuard g(mu_);
    return map_.size();
}

void DecoderCache::poison_for_test() {
    PoisonGuard g(mu_);
    mu_.mark_poisoned();
}

DecoderCache& decoder_cache() {
    // Held through a pointer that is never freed, like the fingerprint key.
    static DecoderCache* cache = new DecoderCache();
    return *cache;
}

struct FactoryAccess {
    // Steps 7-11: look up, or evict, build and insert, all under the cache lock.
    static Result<std::pair<std::shared_ptr<CacheEntry>, bool>> lookup_or_build(
        DecoderCache& cache, uint64_t fingerprint, FactoryVariant variant, CheckLists checks,
        std::optional<uint64_t> n_qubits, const FactoryOptions& options) {
        // The lookup, eviction and build all run under the single cache lock, so two requests for
        // the same fingerprint build it once, and other requests wait in the meantime.
        PoisonGuard g(cache.mu_);
        if (g.poisoned()) return fail(std::string("decoder cache lock poisoned: ") + kPoisonedLock);
        // A hit returns the shared entry without touching order_, so eviction follows insertion
        // order, not use.
        if (auto it = cache.map_.find(fingerprint); it != cache.map_.end())
            return std::make_pair(it->second, true);
        // Evicts oldest-first until there is room; if order_ is empty while the map is still full,
        // the map is cleared outright.
        while (cache.map_.size() >= DecoderCache::kCapacity) {
            if (cache.order_.empty()) {
                cache.map_.clear();
                break;
            }
            cache.map_.erase(cache.order_.front());
            cache.order_.pop_front();
        }
        // A build that throws reports its text and leaves the cache as it is,
        // so the lock never carries a failed holder's mark from a build.
        Result<CachedDecoder> built = fail("");
        try {
            built = build_cached_decoder(variant, std::move(checks), n_qubits, options);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        if (!built) return fail(built.error());
        auto entry = std::make_shared<CacheEntry>();
        entry->decoder = std::move(built).value();
        // The entry is recorded in order_ and map_ only after a successful build, so a failed
        // build leaves no entry.
        cache.order_.push_back(fingerprint);
        cache.map_[fingerprint] = entry;
        return std::make_pair(entry, false);
    }
};

namespace {

Result<FactoryDecode> decode_per_request(std::string_view family, const CheckLists& checks,
                                         std::optional<uint64_t> n_qubits, std::span<const uint8_t> syndrome) {
    FactoryDecode out;
    // This decoder is built afresh on every call, outside the cache.
    if (family == "streaming") {
        Result<StreamingDecoder> d = build_or_history(checks, n_qubits, 3);
        if (!d) return fail(d.error());
        out.correction = streaming_update(*d, syndrome);
        out.decoder_used = "Streaming";
    } else {
        Result<DecayWindow> d = build_decay_window(checks, n_qubits, 4, 0.7);
        if (!d) return fail(d.error());
        out.correction = sliding_window_decode_syndrome(*d, syndrome);
        out.decoder_used = "SlidingWindow";
    }
    return out;
}

}  // namespace

Result<FactoryDecode> decode_with_factory(std::string_view family, const CheckLists& checks,
                                          std::optional<uint64_t> n_qubits, std::span<const uint8_t> syndrome,
                                          const Json& arguments, DecoderCache& cache, const DecodeHook& before_decode) {
    // These two families skip the options, the OSD bound, the cache and the deadline.
    if (family == "streaming" || family == "slidingwindow") return decode_per_request(family, checks, n_qubits, syndrome);
    Result<FactoryOptions> options = read_factory_options(family, checks, n_qubits, arguments);
    if (!options) return fail(options.error());
    // The OSD size is checked before fingerprinting or building, so an oversized code is refused
    // without allocating the elimination matrix.
    if (builds_bposd(family, *options))
        if (Status s = check_osd_matrix_size(checks, n_qubits); !s) return fail(s.error());
    const uint64_t fingerprint = decoder_fingerprint(checks, n_qubits, family, *options);
    const FactoryVariant variant = factory_variant(family);
    // lookup_or_build takes checks by value, so it gets its own copy to move into the build.
    auto found = FactoryAccess::lookup_or_build(cache, fingerprint, variant, checks, n_qubits, *options);
    if (!found) return fail(found.error());
    auto [entry, hit] = std::move(found).value();

    const char* name = display_name(variant);
    const uint64_t budget = tier_timeout_budget(name);
    // The closure owns a copy of the syndrome and a shared reference to the entry. It therefore
    // does not depend on the caller's span, and the entry stays alive even if the cache evicts it
    // during the decode.
    Result<std::vector<uint8_t>> correction = decode_with_deadline(
        budget, [entry, syn = std::vector<uint8_t>(syndrome.begin(), syndrome.end()),
                 before_decode]() -> Result<std::vector<uint8_t>> {
            {
                PoisonGuard g(entry->mu);
                if (g.poisoned()) return fail(std::string("decoder cache entry lock poisoned: ") + kPoisonedLock);
                // A stop leaves the decoder as it was (its workspaces start
                // afresh), so it must not mark the lock: it is caught while
                // the guard still holds it.
                try {
                    stop_point();  // given up on while queued behind the lock
                    if (before_decode) before_decode();
                    return cached_decode(entry->decoder, syn);
                } catch (const StopRequested&) {
                }
            }
            // Reached only after a caught stop; the stop is rethrown now that the entry lock has
            // been released.
            throw StopRequested{};
        });
    if (!correction) return fail(correction.error());
    // hit tells whether the decoder came from the cache; name is the variant's display name, which
    // also set the deadline budget.
    return FactoryDecode{std::move(correction).value(), name, hit};
}

}  // namespace velmor::server
