// The decoder factory of the decoding tools: decoders built by family name,
// kept in a process-wide cache keyed by a fingerprint of the code and the
// build options, and decoded on a detached thread within the family's budget.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "bp/bp_osd.h"
#include "bp/lookup_table.h"
#include "common/poison_mutex.h"
#include "common/result.h"
#include "composite/auto_decoder.h"
#include "composite/cascade.h"
#include "core/check_lists.h"
#include "core/decoding_graph.h"
#include "matching/blossom.h"
#include "matching/sparse_blossom.h"
#include "neural/hybrid_decoder.h"
#include "server/json_reader.h"

namespace velmor::server {

enum class FactoryVariant { UnionFind, FastUnionFind, Blossom, SparseBlossom, BPOSD, Cascade, Hybrid, LookupTable, Auto };

// The cached variant of a normalised family name (every name but the two
// history families, which are never cached).
FactoryVariant factory_variant(std::string_view family);
// What a result reports as decoder_used, and what selects the time budget.
const char* display_name(FactoryVariant variant);

struct FactoryOptions {
    uint64_t distance = 5;
    double noise_rate = 0.01;
    bool is_qldpc = false;
    uint64_t osd_order = 0;
    BpMethod bp_method = BpMethod::exact;
};

// Distance, noise rate, qLDPC flag and (BP families only) the BP options;
// fails only on an unknown bp_method.
Result<FactoryOptions> read_factory_options(std::string_view family, const CheckLists& checks,
                                            std::optional<uint64_t> n_qubits, const Json& arguments);

// The process's fingerprint key, drawn once from the random source: nobody
// outside can craft two codes that share a fingerprint.
const SipKey& fingerprint_key();
uint64_t decoder_fingerprint(const CheckLists& checks, std::optional<uint64_t> n_qubits, std::string_view family,
                             const FactoryOptions& options, const SipKey& key = fingerprint_key());

struct CachedDecoder {
    FactoryVariant variant;
    uint64_t n_checks = 0;  // the number of check lists it was built from
    std::variant<DecodingGraph, BlossomDecoder, SparseBlossomDecoder, BpOsdCore, LookupTableCore,
                 std::unique_ptr<HybridCascadeCore>, AutoDecoderCore, std::unique_ptr<HybridDecoderCore>>
        decoder;
};

// Builds the variant's decoder from the check lists (taken over); the
// builder's text on failure.
Result<CachedDecoder> build_cached_decoder(FactoryVariant variant, CheckLists checks, std::optional<uint64_t> n_qubits,
                                           const FactoryOptions& options);
// One decode; every variant first checks the syndrome's length.  The hybrid
// decoder rewrites its features: callers hold the entry exclusively.
Result<std::vector<uint8_t>> cached_decode(CachedDecoder& decoder, std::span<const uint8_t> syndrome);

struct CacheEntry {
    PoisonMutex mu;  // held for one decode at a time
    CachedDecoder decoder;
};

class DecoderCache {
public:
    static constexpr size_t kCapacity = 64;
    // Removes every entry; the count removed.
    Result<size_t> clear();
    size_t size();
    void poison_for_test();

private:
    friend struct FactoryAccess;
    PoisonMutex mu_;
    std::unordered_map<uint64_t, std::shared_ptr<CacheEntry>> map_;
    std::deque<uint64_t> order_;  // insertion order; a hit does not move a fingerprint
};

// The process-wide cache.  Never destroyed: decode threads may outlive the server.
DecoderCache& decoder_cache();

struct FactoryDecode {
    std::vector<uint8_t> correction;
    std::string decoder_used;
    bool cache_hit = false;
};

// Runs on the decode thread under the entry's lock, right before the decode.
using DecodeHook = std::function<void()>;

Result<FactoryDecode> decode_with_factory(std::string_view family, const CheckLists& checks,
                                          std::optional<uint64_t> n_qubits, std::span<const uint8_t> syndrome,
                                          const Json& arguments, DecoderCache& cache = decoder_cache(),
                                          const DecodeHook& before_decode = {});

}  // namespace velmor::server
