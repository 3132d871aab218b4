/*
 * Exercises the decoder factory from name mapping to concurrent decoding. It checks how family
 * names map to cached variants and display names, which inputs change the cache fingerprint, and
 * how build options are read from JSON arguments. It also checks that every built variant refuses
 * a syndrome of the wrong length and recovers from a requested stop. The decode_with_factory tests
 * cover cache hits, insertion-order eviction, per-entry locking, the time budget and a marked
 * cache lock. Most tests pass their own DecoderCache, and hooks run on the decode thread under the
 * entry's lock so a test can hold a decode at a known point.
 */
#include "server/decoder_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "common/stop.h"
#include "core/test_codes.h"
#include "core/utils.h"
#include "server/tool_args.h"

namespace velmor::server {
namespace {

// Every check joins two neighbouring qubits, so the highest index, 3, gives 4 qubits and each
// correction has length 4.
const CheckLists kRepetition = {{0, 1}, {1, 2}, {2, 3}};  // 4 qubits, 3 checks
// A single defect, on the middle check.
const std::vector<uint8_t> kSyndrome = {0, 1, 0};

Json args(const char* text) { return Json::parse(text); }

// Several families share a variant: "beliefmatching" reports BPOSD, and the batch and predecoder
// families all report UnionFind.
TEST(FactoryVariant, FamilyNamesToVariantsAndDisplayNames) {
    const std::pair<const char*, const char*> rows[] = {
        {"unionfind", "UnionFind"},          {"fastunionfind", "FastUnionFind"},  {"blossom", "Blossom"},
        {"sparseblossom", "SparseBlossom"},  {"bposd", "BPOSD"},                  {"beliefmatching", "BPOSD"},
        {"cascade", "Cascade"},              {"hybrid", "Hybrid"},                {"lookuptable", "LookupTable"},
        {"auto", "Auto"},                    {"batchdecoder", "UnionFind"},       {"cpubatchdecoder", "UnionFind"},
        {"cudabatchdecoder", "UnionFind"},   {"openclbatchdecoder", "UnionFind"}, {"neuralpredecoder", "UnionFind"},
        {"gnnpredecoder", "UnionFind"},
    };
    for (auto& [family, name] : rows) EXPECT_STREQ(display_name(factory_variant(family)), name) << family;
}

// A fixed key keeps these fingerprints independent of the process's randomly drawn key.
TEST(Fingerprint, SameCodeAndOptionsHitAnyDifferenceMisses) {
    const SipKey key{1, 2};
    FactoryOptions base;
    const uint64_t fp = decoder_fingerprint(kRepetition, std::nullopt, "bposd", base, key);
    // A copied check list and fresh default options give the same value, so the fingerprint
    // follows content, not object identity.
    EXPECT_EQ(decoder_fingerprint(CheckLists(kRepetition), std::nullopt, "bposd", FactoryOptions{}, key), fp);
    auto with = [&](auto change) {
        FactoryOptions o = base;
        change(o);
        return decoder_fingerprint(kRepetition, std::nullopt, "bposd", o, key);
    };
    EXPECT_NE(decoder_fingerprint({{0, 1}, {1, 2}, {2, 4}}, std::nullopt, "bposd", base, key), fp);
    // These lists hold the same qubits as the base code grouped differently, and the next
    // concatenates two checks; both must differ, so check boundaries are part of the hash.
    EXPECT_NE(decoder_fingerprint({{0, 1}, {1, 2}, {2}, {3}}, std::nullopt, "bposd", base, key), fp);
    EXPECT_NE(decoder_fingerprint({{0, 1, 1, 2}, {2, 3}}, std::nullopt, "bposd", base, key), fp);
    EXPECT_NE(decoder_fingerprint(kRepetition, 4, "bposd", base, key), fp);
    // A qubit count of 0 still differs from no count: whether the optional is present is hashed.
    EXPECT_NE(decoder_fingerprint(kRepetition, 0, "bposd", base, key), fp);
    // "beliefmatching" builds the same variant as "bposd" yet keys a separate entry, because the
    // family name itself is hashed.
    EXPECT_NE(decoder_fingerprint(kRepetition, std::nullopt, "beliefmatching", base, key), fp);
    EXPECT_NE(with([](FactoryOptions& o) { o.distance = 7; }), fp);
    EXPECT_NE(with([](FactoryOptions& o) { o.noise_rate = 0.02; }), fp);
    EXPECT_NE(with([](FactoryOptions& o) { o.is_qldpc = true; }), fp);
    EXPECT_NE(with([](FactoryOptions& o) { o.osd_order = 1; }), fp);
    EXPECT_NE(with([](FactoryOptions& o) { o.bp_method = BpMethod::min_sum; }), fp);
    EXPECT_NE(decoder_fingerprint(kRepetition, std::nullopt, "bposd", base, SipKey{1, 3}), fp);
    ::setenv(kEnvKMult, "3.0", 1);
    EXPECT_NE(decoder_fingerprint(kRepetition, std::nullopt, "bposd", base, key), fp);
    ::unsetenv(kEnvKMult);
    EXPECT_EQ(decoder_fingerprint(kRepetition, std::nullopt, "bposd", base, key), fp);
}

TEST(FactoryOptions, ReadFromArguments) {
    auto read = [](const char* family, const CheckLists& c, const char* text) {
        return read_factory_options(family, c, std::nullopt, args(text));
    };
    // The larger of the requested distance (5 unless a non-negative integer) and the estimate.
    uint64_t estimate = estimate_distance(kRepetition, std::nullopt);
    EXPECT_EQ(read("unionfind", kRepetition, "{}")->distance, std::max<uint64_t>(5, estimate));
    EXPECT_EQ(read("unionfind", kRepetition, R"({"distance":40})")->distance, 40u);
    // A negative distance is treated like a missing one and falls back to 5 before the comparison
    // with the estimate.
    EXPECT_EQ(read("unionfind", kRepetition, R"({"distance":-40})")->distance, std::max<uint64_t>(5, estimate));
    EXPECT_EQ(read("auto", kRepetition, R"({"noise_rate":1})")->noise_rate, 1.0);
    // A numeric 1 is kept as given, but a string is ignored and the default 0.01 is used.
    EXPECT_EQ(read("auto", kRepetition, R"({"noise_rate":"0.5"})")->noise_rate, 0.01);
    // Qubit 0 sits in three checks, so this code counts as qLDPC. For bposd that also raises the
    // default osd_order to 2, and forcing is_qldpc off brings it back to 0.
    CheckLists hyper = {{0, 1}, {0, 2}, {0, 3}};
    EXPECT_TRUE(read("bposd", hyper, "{}")->is_qldpc);
    EXPECT_EQ(read("bposd", hyper, "{}")->osd_order, 2u);
    EXPECT_FALSE(read("bposd", hyper, R"({"is_qldpc":false})")->is_qldpc);
    EXPECT_EQ(read("bposd", hyper, R"({"is_qldpc":false})")->osd_order, 0u);
    EXPECT_EQ(read("blossom", hyper, R"({"osd_order":9,"bp_method":"min_sum"})")->osd_order, 0u);
    EXPECT_EQ(read("bposd", kRepetition, R"({"bp_method":"fast"})").error(),
              R"(Invalid params: Unknown bp_method 'fast'. Valid: ["exact", "min_sum"])");
    EXPECT_TRUE(read("blossom", kRepetition, R"({"bp_method":"fast"})"));
}

TEST(CachedDecode, EveryVariantChecksTheSyndromeLengthFirst) {
    const FactoryVariant built[] = {FactoryVariant::UnionFind,     FactoryVariant::FastUnionFind,
                                    FactoryVariant::Blossom,       FactoryVariant::SparseBlossom,
                                    FactoryVariant::BPOSD,         FactoryVariant::Cascade,
                                    FactoryVariant::Hybrid,        FactoryVariant::LookupTable,
                                    FactoryVariant::Auto};
    for (FactoryVariant v : built) {
        SCOPED_TRACE(display_name(v));
        Result<CachedDecoder> d = build_cached_decoder(v, kRepetition, std::nullopt, FactoryOptions{});
        ASSERT_TRUE(d) << d.error();
        // Lengths both above and below the 3 checks are refused, with the same text from every
        // variant.
        EXPECT_EQ(cached_decode(*d, std::vector<uint8_t>{0, 1, 0, 0}).error(), "Syndrome length 4 must match n_checks 3");
        EXPECT_EQ(cached_decode(*d, std::vector<uint8_t>{0, 1}).error(), "Syndrome length 2 must match n_checks 3");
        Result<std::vector<uint8_t>> c = cached_decode(*d, kSyndrome);
        ASSERT_TRUE(c) << c.error();
        // Each variant's correction has one entry per qubit, 4 here.
        EXPECT_EQ(c->size(), 4u);
    }
}

TEST(BuildCachedDecoder, RefusalsKeepTheBuildersTexts) {
    CheckLists hyper = {{0, 1}, {0, 2}, {0, 3}};
    FactoryOptions qldpc;
    qldpc.is_qldpc = true;
    const std::string uf = "Invalid params: UnionFind does not support hyperedge / qLDPC codes (qubits participating "
                           "in >2 checks). Use Blossom, BeliefMatching, or BPOSD instead.";
    // UnionFind refuses the plain repetition code when the options flag qLDPC, not only when the
    // checks contain a hyperedge.
    EXPECT_EQ(build_cached_decoder(FactoryVariant::UnionFind, kRepetition, std::nullopt, qldpc).error(), uf);
    EXPECT_EQ(build_cached_decoder(FactoryVariant::UnionFind, hyper, std::nullopt, {}).error(), uf);
    EXPECT_EQ(build_cached_decoder(FactoryVariant::FastUnionFind, hyper, std::nullopt, {}).error(),
              "Invalid params: FastUnionFind does not support hyperedge / qLDPC codes (qubits participating in >2 "
              "checks). Use Blossom, BeliefMatching, or BPOSD instead.");
    // With n_qubits 2, the qubit index 3 in the last check is out of range.
    EXPECT_EQ(build_cached_decoder(FactoryVariant::UnionFind, kRepetition, 2, {}).error(), "Qubit index 3 >= n_qubits 2");
    EXPECT_EQ(build_cached_decoder(FactoryVariant::BPOSD, {{0}, {}}, std::nullopt, {}).error(),
              "All checks must be non-empty");
    // Blossom accepts the same hyperedge code that both union-find variants refuse.
    EXPECT_TRUE(build_cached_decoder(FactoryVariant::Blossom, hyper, std::nullopt, {}));
}

TEST(DecodeWithFactory, SecondIdenticalRequestHitsAndOptionsOutsideTheKeyDoNotRebuild) {
    DecoderCache cache;
    auto decode = [&](const char* family, const char* arguments) {
        return decode_with_factory(family, kRepetition, std::nullopt, kSyndrome, args(arguments), cache);
    };
    auto first = decode("unionfind", "{}");
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->cache_hit);
    EXPECT_EQ(first->decoder_used, "UnionFind");
    // The osd_order argument changes nothing for unionfind (non-BP families read no BP options),
    // so the fingerprint matches and the entry is reused.
    auto second = decode("unionfind", R"({"osd_order":3})");
    EXPECT_TRUE(second->cache_hit);
    EXPECT_EQ(second->correction, first->correction);
    // An explicit noise_rate of 0.01 equals the default, so the bare request on the next line hits
    // this entry.
    EXPECT_FALSE(decode("bposd", R"({"noise_rate":0.01})")->cache_hit);
    EXPECT_TRUE(decode("bposd", R"({})")->cache_hit);
    EXPECT_FALSE(decode("bposd", R"({"noise_rate":0.02})")->cache_hit);
    EXPECT_FALSE(decode("beliefmatching", R"({})")->cache_hit);
    EXPECT_EQ(decode("beliefmatching", R"({})")->decoder_used, "BPOSD");
    // The four entries are unionfind, bposd at 0.01, bposd at 0.02 and beliefmatching.
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(cache.clear().value(), 4u);
    EXPECT_FALSE(decode("unionfind", "{}")->cache_hit);
    // The history families are built for each request and never cached.
    EXPECT_EQ(decode("streaming", "{}")->decoder_used, "Streaming");
    EXPECT_FALSE(decode("streaming", "{}")->cache_hit);
    EXPECT_EQ(decode("slidingwindow", "{}")->decoder_used, "SlidingWindow");
    // Only the unionfind entry rebuilt after clear() is present; the streaming and slidingwindow
    // decodes added nothing.
    EXPECT_EQ(cache.size(), 1u);
    CheckLists hyper = {{0, 1}, {0, 2}, {0, 3}};
    auto refused = decode_with_factory("streaming", hyper, std::nullopt, kSyndrome, args("{}"), cache);
    // The streaming family's refusal of a hyperedge code carries the union-find builder's text.
    EXPECT_TRUE(refused.error().starts_with("UnionFindDecoder / FastUnionFindDecoder only support")) << refused.error();
}

TEST(DecodeWithFactory, InsertionOrderEvictionAtSixtyFour) {
    DecoderCache cache;
    // Codes told apart by their qubit count.
    auto decode = [&](uint64_t extra) {
        // The qubit count is part of the fingerprint, so each extra value makes a distinct entry
        // for the same checks.
        auto r = decode_with_factory("unionfind", kRepetition, 4 + extra, kSyndrome, args("{}"), cache);
        EXPECT_TRUE(r) << r.error();
        return r->cache_hit;
    };
    for (uint64_t k = 0; k < 64; ++k) EXPECT_FALSE(decode(k));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(decode(0));  // use does not protect the oldest
    // The 65th fingerprint evicts fingerprint 0, the oldest by insertion, even though it was just
    // hit.
    EXPECT_FALSE(decode(64));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_TRUE(decode(1));
    // Rebuilding 0 evicts 1, now the oldest, so the next call misses too.
    EXPECT_FALSE(decode(0));  // evicted, rebuilt now (evicting 1)
    EXPECT_FALSE(decode(1));
}

TEST(DecodeWithFactory, OneDecodeAtATimePerEntryDifferentEntriesSideBySide) {
    DecoderCache cache;
    std::mutex mu;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        // The hooks run on different decode threads, so appends to order are serialised.
        std::lock_guard<std::mutex> g(mu);
        order.push_back(what);
    };
    std::promise<void> a_started, release_a, c_done;
    std::shared_future<void> a_released = release_a.get_future().share();
    std::future<void> a_running = a_started.get_future();  // taken before any thread can set it
    auto run = [&](const char* family, DecodeHook hook) {
        // family and hook are captured by value because run's parameters go out of scope once run
        // returns, while the async task may still be running.
        return std::async(std::launch::async, [&, family, hook] {
            return decode_with_factory(family, kRepetition, std::nullopt, kSyndrome, args("{}"), cache, hook);
        });
    };
    // Build both entries first, so the hooks below only see decodes.
    ASSERT_TRUE(run("blossom", {}).get());
    ASSERT_TRUE(run("lookuptable", {}).get());
    // A's hook runs under the blossom entry's lock and keeps it until release_a is set.
    auto a = run("blossom", [&] {
        note("A starts");
        a_started.set_value();
        a_released.wait();
        note("A ends");
    });
    a_running.wait();
    auto b = run("blossom", [&] { note("B starts"); });  // same entry: waits for A
    auto c = run("lookuptable", [&] { note("C runs"); });  // another entry: runs while A holds its own
    // C finishes while A still holds its lock, which shows that decodes on different entries do
    // not wait for each other.
    ASSERT_TRUE(c.get());
    release_a.set_value();
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    // "B starts" can only come after "A ends", since B's hook runs under the same entry lock A
    // holds.
    EXPECT_EQ(order, (std::vector<std::string>{"A starts", "C runs", "A ends", "B starts"}));
}

TEST(DecodeWithFactory, OverrunAnswersWithTheBudgetTextAndTheEntryStays) {
    DecoderCache cache;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook blocks the detached decode thread, so the call returns only once the UnionFind
    // budget runs out.
    auto slow = decode_with_factory("unionfind", kRepetition, std::nullopt, kSyndrome, args("{}"), cache,
                                    [released] { released.wait(); });
    // The budget text reflects the family's time budget, 2s for UnionFind, so this call takes
    // about two seconds.
    EXPECT_EQ(slow.error(), "Decode exceeded the tier timeout budget of 2s");
    release.set_value();
    auto next = decode_with_factory("unionfind", kRepetition, std::nullopt, kSyndrome, args("{}"), cache);
    ASSERT_TRUE(next) << next.error();
    // The overrun left the entry cached; this call waits for the detached thread to release the
    // entry lock, then hits.
    EXPECT_TRUE(next->cache_hit);
}

// A repetition code long enough that every family's decode runs through its
// stop points, and a syndrome with defects spread along it.
CheckLists long_repetition() { return testing::repetition_checks(300); }
std::vector<uint8_t> spread_syndrome() {
    std::vector<uint8_t> syndrome(299, 0);
    // 299 checks for 300 qubits, with defects at checks 3, 10, 17 and so on, every seventh.
    for (size_t i = 3; i < syndrome.size(); i += 7) syndrome[i] = 1;
    return syndrome;
}

TEST(CachedDecode, EveryFamilyStopsWhenAskedAndDecodesAsAFreshDecoderAfterwards) {
    const struct {
        FactoryVariant variant;
        // Two rows use Auto so that both of its choices are stopped.
        bool is_qldpc;  // "auto" picks BP-OSD for qLDPC codes
    } rows[] = {
        {FactoryVariant::UnionFind, false},   {FactoryVariant::FastUnionFind, false}, {FactoryVariant::Blossom, false},
        {FactoryVariant::SparseBlossom, false}, {FactoryVariant::BPOSD, false},      {FactoryVariant::LookupTable, false},
        {FactoryVariant::Cascade, false},     {FactoryVariant::Auto, false},          {FactoryVariant::Auto, true},
        {FactoryVariant::Hybrid, false},
    };
    const std::vector<uint8_t> syndrome = spread_syndrome();
    for (const auto& row : rows) {
        const std::string name = std::string(display_name(row.variant)) + (row.is_qldpc ? " (qLDPC)" : "");
        FactoryOptions options;
        options.is_qldpc = row.is_qldpc;
        options.distance = 299;
        Result<CachedDecoder> used = build_cached_decoder(row.variant, long_repetition(), std::nullopt, options);
        Result<CachedDecoder> fresh = build_cached_decoder(row.variant, long_repetition(), std::nullopt, options);
        ASSERT_TRUE(used && fresh) << name;
        auto flag = std::make_shared<StopFlag>();
        // The flag is requested before the decode starts, so the decode throws at its first stop
        // point.
        flag->request();
        {
            // The scope installs the flag for this thread only while the throwing decode runs; the
            // decodes after it run without it.
            StopScope scope(flag);
            EXPECT_THROW((void)cached_decode(*used, syndrome), StopRequested) << name;
        }
        Result<std::vector<uint8_t>> again = cached_decode(*used, syndrome);
        Result<std::vector<uint8_t>> expected = cached_decode(*fresh, syndrome);
        ASSERT_TRUE(again && expected) << name;
        // Equal output from the stopped decoder and a fresh one shows a stopped decode leaves no
        // state behind.
        EXPECT_EQ(*again, *expected) << name;
    }
}

TEST(DecodeWithFactory, AnAbandonedDecodeStopsAndLeavesItsEntryUsable) {
    DecoderCache cache;
    const CheckLists checks = long_repetition();
    const std::vector<uint8_t> syndrome = spread_syndrome();
    auto saw_stop = std::make_shared<std::atomic<bool>>(false);
    // The hook holds the decode until the waiter gives up (bounded only to
    // guard a hang); the decode itself then meets its first stop point.
    auto abandoned = decode_with_factory("blossom", checks, std::nullopt, syndrome, args("{}"), cache, [saw_stop] {
        // The hook waits until decode_with_factory gives up and requests a stop on this thread.
        // The 30000 one-millisecond sleeps bound the wait at roughly 30 seconds.
        for (int i = 0; i < 30000 && !stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saw_stop->store(stop_requested());
    });
    // Blossom's budget is 5s, so the call returns well before the hook's bound.
    EXPECT_EQ(abandoned.error(), "Decode exceeded the tier timeout budget of 5s");
    // This call takes the entry lock only after the abandoned thread throws at its stop point and
    // releases it. By then the hook has stored saw_stop, which is why that flag is checked only at
    // the end.
    auto next = decode_with_factory("blossom", checks, std::nullopt, syndrome, args("{}"), cache);
    ASSERT_TRUE(next) << next.error();  // the entry's lock is free and unmarked
    EXPECT_TRUE(next->cache_hit);
    auto reference = build_blossom_decoder(checks, std::nullopt, std::nullopt);
    ASSERT_TRUE(reference);
    // The cached entry's result must equal that of a directly built Blossom decoder with no
    // optional arguments.
    EXPECT_EQ(next->correction, blossom_decode(*reference, reference->graph, syndrome));
    EXPECT_TRUE(saw_stop->load());
}

TEST(DecodeWithFactory, MarkedCacheLockRefusesEveryCall) {
    DecoderCache cache;
    // Marking the cache's own lock makes every call refuse before it touches an entry.
    cache.poison_for_test();
    // The lock's own text, prefixed with the cache's context.
    const char* text = "decoder cache lock poisoned: poisoned lock: another task failed inside";
    EXPECT_EQ(decode_with_factory("blossom", kRepetition, std::nullopt, kSyndrome, args("{}"), cache).error(), text);
    EXPECT_EQ(cache.clear().error(), text);
}

}  // namespace
}  // namespace velmor::server
