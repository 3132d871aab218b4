/*
 * Checks the metering code against fixed inputs and a scripted transport, with no network access.
 * Table tests cover form encoding, identifier layout, per-thread seeding, body field order,
 * white-space trimming, control bytes, redaction, environment reads, Secret moves and the loopback
 * override rules. Flush tests run flush_usage on a local UsageMeter with Script's hooks, which
 * record every request and sleep and answer from a list of outcomes. They then check the result,
 * the attempt and sleep counts, and the pending count left behind. The last tests use the process
 * meter and several threads to show that no recorded shot is lost or wrapped.
 */
#include "services/usage_meter.h"

#include <cstdlib>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace velmor::services {
namespace {

using std::chrono::milliseconds;

// `text` is prefix, 32 lower-case hex digits, suffix.
bool hex32_between(std::string_view text, std::string_view prefix, std::string_view suffix) {
    // Checking the size first keeps the 32-character substr below within the text.
    if (text.size() != prefix.size() + 32 + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
        return false;
    std::string_view digits = text.substr(prefix.size(), 32);
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(FormEncoding, KeepsUnreservedAndEscapesEveryOtherByte) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"qec_syndrome_decodes", "qec_syndrome_decodes"},
        {"AZaz09-._~", "AZaz09-._~"},
        {" cus 1 ", "%20cus%201%20"},
        {"a+b&c=d/e?f%g", "a%2Bb%26c%3Dd%2Fe%3Ff%25g"},
        {"[x]\r\n", "%5Bx%5D%0D%0A"},
        {"\xc3\xa9", "%C3%A9"},  // UTF-8 bytes, upper-case hex
        {std::string("\x00\xff", 2), "%00%FF"},
    };
    // Streaming c.in names the failing input in the failure message.
    for (const auto& c : cases) EXPECT_EQ(percent_encode_form_value(c.in), c.out) << c.in;
}

// Pins the generator's exact outputs for two seeds, so any change to its arithmetic fails here.
TEST(Identifier, Wyrand) {
    Wyrand g{0};
    EXPECT_EQ(g.next(), 0x9a45cd888d59f0d6ULL);
    EXPECT_EQ(g.next(), 0x01445b6a189663f5ULL);
    Wyrand h{0x0123456789abcdefULL};
    EXPECT_EQ(h.next(), 0x368d5c952174cc4dULL);
    EXPECT_EQ(h.next(), 0x09014ced49dd0226ULL);
    EXPECT_EQ(h.next(), 0x385a54d9be575d3fULL);
}

TEST(Identifier, HexFieldsAndRandomTail) {
    EXPECT_EQ(meter_event_identifier(0x6553F100, 255, 0x1, 0xfedcba9876543210ULL),
              "velmor-6553f100-ff-0000000000000001fedcba9876543210");
    // All-zero inputs still give one digit for each hex field and 32 zeros for the tail.
    EXPECT_EQ(meter_event_identifier(0, 0, 0, 0), "velmor-0-0-" + std::string(32, '0'));
    // UINT64_MAX fills 16 digits, and 16 shots need two digits, "10".
    EXPECT_EQ(meter_event_identifier(UINT64_MAX, 16, UINT64_MAX, 0),
              "velmor-ffffffffffffffff-10-ffffffffffffffff0000000000000000");
    // The thread's own generator: 255 shots at 0x6553F100.
    const auto [r0, r1] = thread_random_pair();
    const std::string id = meter_event_identifier(0x6553F100, 255, r0, r1);
    // The random tail cannot be predicted, so only its shape is checked: exactly 32 lower-case hex
    // digits after the fixed prefix.
    EXPECT_TRUE(hex32_between(id, "velmor-6553f100-ff-", "")) << id;
}

TEST(Identifier, EachThreadSeedsItsOwnGenerator) {
    std::set<std::array<uint64_t, 2>> seen;
    seen.insert(thread_random_pair());
    seen.insert(thread_random_pair());  // consecutive draws move on
    for (int t = 0; t < 4; ++t) {
        std::array<uint64_t, 2> got{};
        // The lambda writes got by reference, and join() returns before got is read, so the read
        // sees the finished pair.
        std::thread([&] { got = thread_random_pair(); }).join();
        seen.insert(got);
    }
    // Six pairs: two consecutive draws from this thread and the first draw of four new threads,
    // each of which seeds its own generator.
    EXPECT_EQ(seen.size(), 6u);  // a shared or fixed seed would repeat a pair
}

TEST(Body, FieldOrderAndEncoding) {
    // Leading and inner spaces in the customer id become %20, while the event name and identifier
    // need no escaping.
    EXPECT_EQ(meter_event_body("qec_syndrome_decodes", "velmor-1-a-00", 10, " cus 1 ", 1700000000),
              "event_name=qec_syndrome_decodes&identifier=velmor-1-a-00&payload[value]=10"
              "&payload[stripe_customer_id]=%20cus%201%20&timestamp=1700000000");
}

TEST(Text, WhiteSpaceControlBytesAndRedaction) {
    // Only the ends are trimmed; the inner space stays.
    EXPECT_EQ(trim_white_space("  a b\t\n"), "a b");
    EXPECT_EQ(trim_white_space("\xe3\x80\x80x\xc2\xa0"), "x");  // U+3000, U+00A0
    EXPECT_EQ(trim_white_space(" \t\r\n\xe2\x80\xa8"), "");
    // A multi-byte character that is not white space is left untouched.
    EXPECT_EQ(trim_white_space("\xc3\xa9"), "\xc3\xa9");

    using Texts = std::initializer_list<std::string_view>;
    // The three-argument string_view keeps the NUL and the byte after it, which a plain literal
    // would cut off.
    for (std::string_view bad : Texts{"a\nb", "\r", "a\tb", std::string_view("a\0b", 3), "\x7f", "\x1f"})
        EXPECT_TRUE(has_control_bytes(bad)) << bad;
    // Printable punctuation, including URL-significant characters, and UTF-8 bytes are not control
    // bytes.
    for (std::string_view good : Texts{"sk_test_abc", "a b", "\xc3\xa9", "~!@#$%^&*()"})
        EXPECT_FALSE(has_control_bytes(good));

    // Two adjacent occurrences are each masked, so "KEYKEY" becomes "******".
    EXPECT_EQ(redact("x KEY y KEYKEY", "KEY"), "x *** y ******");
    EXPECT_EQ(redact("**", "*"), "******");  // a key inside its own mask does not loop
    EXPECT_EQ(redact("abc", ""), "abc");
}

TEST(Environment, UnsetOrInvalidUtf8GivesEmptyText) {
    // The final argument 1 lets setenv overwrite an existing value.
    setenv("VELMOR_METER_TEST_VAR", "cus_\xc3\xa9", 1);
    EXPECT_EQ(env_text("VELMOR_METER_TEST_VAR"), "cus_\xc3\xa9");
    EXPECT_EQ(env_secret("VELMOR_METER_TEST_VAR").reveal(), "cus_\xc3\xa9");
    setenv("VELMOR_METER_TEST_VAR", "cus_\xff", 1);
    // A lone 0xFF byte is not valid UTF-8, so both readers give empty results.
    EXPECT_EQ(env_text("VELMOR_METER_TEST_VAR"), "");
    EXPECT_TRUE(env_secret("VELMOR_METER_TEST_VAR").empty());
    unsetenv("VELMOR_METER_TEST_VAR");
    EXPECT_EQ(env_text("VELMOR_METER_TEST_VAR"), "");
}

TEST(Secret, TakeZeroesTheSourceAndMovesLeaveNothing) {
    std::string s = "sk_short";
    Secret a = Secret::take(s);
    EXPECT_TRUE(s.empty());
    // After take, the string is empty and the eight bytes that held the key read as zeros.
    EXPECT_EQ(std::string_view(s.data(), 8), std::string_view("\0\0\0\0\0\0\0\0", 8));
    Secret b = std::move(a);
    // A moved-from Secret reports empty.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.reveal(), "sk_short");
    // The two-argument constructor joins the prefix and the secret, and c_str gives them
    // NUL-terminated.
    Secret h("Authorization: Bearer ", b.reveal());
    EXPECT_STREQ(h.c_str(), "Authorization: Bearer sk_short");
}

// ---------------------------------------------------------------------------
// Endpoint: environment in, endpoint out.  No request is ever made here.

TEST(Endpoint, OnlyHttpsLoopbackOverridesAreHonoured) {
    const BillingEndpoint production{"https://api.stripe.com/v1/billing/meter_events", "", false};
    EXPECT_EQ(resolve_billing_endpoint(nullptr, nullptr), production);
    // Without an accepted api_base, the CA path is dropped along with it.
    EXPECT_EQ(resolve_billing_endpoint(nullptr, "/tmp/ca.pem"), production);  // a CA alone changes nothing

    struct Honoured {
        const char* base;
        const char* url;
    } honoured[] = {
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443/v1/billing/meter_events"},
        {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/v1/billing/meter_events"},
        {"https://127.255.3.4", "https://127.255.3.4/v1/billing/meter_events"},
        {"https://[::1]:9", "https://[::1]:9/v1/billing/meter_events"},
        {"https://[0:0:0:0:0:0:0:1]", "https://[0:0:0:0:0:0:0:1]/v1/billing/meter_events"},
        {"https://localhost:65535", "https://localhost:65535/v1/billing/meter_events"},
        {"HTTPS://LocalHost:1", "https://LocalHost:1/v1/billing/meter_events"},
    };
    // Each honoured base is tried with and without a CA file. The URL keeps the given host case
    // and port, and a trailing slash is dropped.
    for (const auto& c : honoured) {
        EXPECT_EQ(resolve_billing_endpoint(c.base, "/tmp/ca.pem"), (BillingEndpoint{c.url, "/tmp/ca.pem", true}))
            << c.base;
        EXPECT_EQ(resolve_billing_endpoint(c.base, nullptr), (BillingEndpoint{c.url, "", true})) << c.base;
    }

    const char* ignored[] = {
        "",
        "http://127.0.0.1:8443",          // not https
        "ftp://127.0.0.1",
        "https:127.0.0.1",
        "https://",
        "https://api.stripe.com",
        "https://example.com",
        "https://10.0.0.1",
        "https://128.0.0.1",
        "https://126.255.255.255",
        "https://0.0.0.0",
        "https://127.0.0.1.example.com",  // a name that merely starts like loopback
        "https://localhost.example.com",
        "https://localhost.",
        "https://127.0.0.1@example.com",  // user part: the host is example.com
        "https://example.com#@127.0.0.1",
        "https://example.com?@127.0.0.1",
        "https://example.com\\@127.0.0.1",
        "https://127.0.0.1:8443/elsewhere",
        "https://127.0.0.1:8443?x=1",
        "https://127.1",                  // shorthands a resolver may read differently
        "https://0x7f.0.0.1",
        "https://2130706433",
        "https://127.000.0.1",
        "https://127.0.0.1%2eexample.com",
        "https://[::2]",
        "https://[::ffff:127.0.0.1]",
        "https://[::1%25lo]",
        "https://::1",
        "https://127.0.0.1:",
        "https://127.0.0.1:0",
        "https://127.0.0.1:65536",
        "https://127.0.0.1:84x3",
        "https://127.0.0.1:8443\r\nHost: example.com",
        " https://127.0.0.1",
        "https://127.0.0.1 ",
        "https://127.0.0.1\x7f",
    };
    // Every refused base still yields the production endpoint, with the CA path discarded.
    for (const char* base : ignored) EXPECT_EQ(resolve_billing_endpoint(base, "/tmp/ca.pem"), production) << base;
}

// ---------------------------------------------------------------------------
// The flush, with a scripted transport in place of the network.

struct Sent {
    std::string url, authorization, body;
};

struct Script {
    explicit Script(std::vector<HttpOutcome> o = {}) : outcomes(std::move(o)) {}
    std::vector<HttpOutcome> outcomes;
    std::vector<Sent> sent;
    std::vector<milliseconds> slept;
    std::function<void()> during_send;  // runs inside each send

    // The hooks capture this, so the Script must outlive every flush that uses them. The clock is
    // fixed, at 1700000000 by default.
    FlushHooks hooks(uint64_t now = 1700000000) {
        return {[this](const MeterRequest& r) {
                    // Recorded before during_send and before the outcome check, so sent counts
                    // every attempt, even one with no scripted answer.
                    sent.push_back({r.endpoint.url, std::string(r.authorization.reveal()), std::string(r.body)});
                    if (during_send) during_send();
                    // Running out of outcomes throws instead of reading past the vector.
                    if (sent.size() > outcomes.size()) throw std::logic_error("more attempts than scripted");
                    return outcomes[sent.size() - 1];
                },
                [this](milliseconds d) { slept.push_back(d); }, [now] { return now; }};
    }
};

// A response defaults to the body "{}"; a missing response has status 0 and only error text.
HttpOutcome answer(long status, std::string body = "{}") { return {true, status, std::move(body), ""}; }
HttpOutcome no_answer(std::string error) { return {false, 0, "", std::move(error)}; }

const BillingEndpoint kTestEndpoint = resolve_billing_endpoint("https://127.0.0.1:9", nullptr);
constexpr std::string_view kKey = "sk_test_51Hx0ExampleKeyNeverShown";

// A body sent at 1700000000 (0x6553f100).
void expect_event_body(const std::string& body, const std::string& hex_shots, const std::string& shots,
                       const std::string& encoded_customer) {
    // Only the 32-digit random tail goes unchecked. For 10 shots the identifier holds "a" and the
    // payload "10".
    EXPECT_TRUE(hex32_between(body, "event_name=qec_syndrome_decodes&identifier=velmor-6553f100-" + hex_shots + "-",
                              "&payload[value]=" + shots + "&payload[stripe_customer_id]=" + encoded_customer +
                                  "&timestamp=1700000000"))
        << body;
}

// Mirrors kFlushFailed with kFlushAttempts = 3.
std::string failed_after(const std::string& last, uint64_t shots) {
    return "Stripe meter event flush failed after 3 attempts (" + last + "); " + std::to_string(shots) +
           " shots remain pending.";
}

TEST(Flush, OutcomesAttemptsSleepsAndPendingShots) {
    const std::vector<milliseconds> none, one{milliseconds(1000)}, two{milliseconds(1000), milliseconds(2000)},
        three{milliseconds(1000), milliseconds(2000), milliseconds(4000)};
    const std::string rejected_401 = "Stripe rejected the meter event (HTTP 401). Check the API key and customer id.";
    struct Case {
        const char* name;
        std::vector<HttpOutcome> outcomes;
        bool ok;
        int attempts;            // requests sent
        long status;             // receipt status, when ok
        std::string message;     // when not ok
        // Rows that fail after three attempts sleep three times, and a 4xx stop sleeps only for
        // earlier retries. 101, 100 and 600 are all retried, and the "already exists" 4xx rows
        // succeed with that status.
        std::vector<milliseconds> slept;
    } cases[] = {
        {"200", {answer(200)}, true, 1, 200, "", none},
        {"204", {answer(204, "")}, true, 1, 204, "", none},
        {"503 then 200", {answer(503), answer(200)}, true, 2, 200, "", one},
        {"refused, 500, 201",
         {no_answer("Couldn't connect to server"), answer(500), answer(201)}, true, 3, 201, "", two},
        {"already recorded on retry",
         {answer(502), answer(400, "{\"error\":{\"message\":\"An event already exists with identifier velmor-x\"}}")},
         true, 2, 400, "", one},
        {"already recorded, 409", {answer(409, "already exists with identifier")}, true, 1, 409, "", none},
        {"401", {answer(401, "{\"error\":\"Invalid API Key provided\"}")}, false, 1, 0, rejected_401, none},
        {"400 other", {answer(400, "{\"error\":\"missing customer\"}")}, false, 1, 0,
         "Stripe rejected the meter event (HTTP 400). Check the API key and customer id.", none},
        {"503 then 499", {answer(503), answer(499, "")}, false, 2, 0,
         "Stripe rejected the meter event (HTTP 499). Check the API key and customer id.", one},
        {"three 503", {answer(503), answer(503), answer(503)}, false, 3, 0,
         failed_after("attempt 3/3: HTTP status 503", 10), three},
        {"redirects are not success", {answer(302), answer(301), answer(307)}, false, 3, 0,
         failed_after("attempt 3/3: HTTP status 307 (redirects are not followed)", 10), three},
        {"1xx is not success", {answer(101), answer(100), answer(600)}, false, 3, 0,
         failed_after("attempt 3/3: HTTP status 600", 10), three},
        {"no response", {answer(503), answer(503), no_answer("Operation timed out after 10000 milliseconds")}, false, 3,
         0, failed_after("attempt 3/3: Operation timed out after 10000 milliseconds", 10), three},
    };
    // Each case gets a fresh meter holding 10 pending shots.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsageMeter meter;
        meter.pending_shots = 10;
        Script script{c.outcomes};
        Secret key(kKey);
        auto r = flush_usage(meter, "cus_1", key, kTestEndpoint, script.hooks());
        // ASSERT returns from the whole test body, so a mismatch here skips the remaining rows and
        // keeps r-> from being read on an error.
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
        EXPECT_EQ(script.sent.size(), static_cast<size_t>(c.attempts));
        EXPECT_EQ(script.slept, c.slept);
        if (c.ok) {
            EXPECT_EQ(r->event_name, "qec_syndrome_decodes");
            EXPECT_EQ(r->shots, 10u);
            EXPECT_EQ(r->timestamp, 1700000000u);
            EXPECT_EQ(r->attempts, c.attempts);
            EXPECT_EQ(r->stripe_response_status, c.status);
            EXPECT_EQ(meter.pending_shots.load(), 0u);
        } else {
            EXPECT_EQ(r.error(), c.message);
            // Every failure puts all 10 shots back, whether it stops on a 4xx or after three
            // attempts.
            EXPECT_EQ(meter.pending_shots.load(), 10u);  // restored
        }
        // Every attempt sends the same bytes.
        for (const Sent& s : script.sent) {
            EXPECT_EQ(s.url, "https://127.0.0.1:9/v1/billing/meter_events");
            EXPECT_EQ(s.authorization, "Authorization: Bearer " + std::string(kKey));
            EXPECT_EQ(s.body, script.sent[0].body);
        }
        // Every row sends at least one request, so sent[0] exists.
        expect_event_body(script.sent[0].body, "a", "10", "cus_1");
    }
}

// Each row also breaks every later rule; none of them sends or takes anything.
TEST(Flush, RefusalsInOrderBeforeAnyRequest) {
    // Each row breaks every later rule as well, so the expected message shows which check runs
    // first. For example, "c\r\n" with a white-space key gives kKeyEmpty, because the key checks
    // come before the customer control check.
    struct Case {
        std::string customer, key;
        uint64_t pending;
        const char* message;
    } cases[] = {
        {" \t ", "k\n", 0, kCustomerEmpty},
        {"", "", 0, kCustomerEmpty},
        {"c\r\n", " \xe3\x80\x80 ", 0, kKeyEmpty},
        {"c\x7f", "sk_live_x\r\nX-Injected: 1", 0, kKeyInvalid},
        {"c\x7f", "sk\x7f", 0, kKeyInvalid},
        {"cus\nX-Injected: 1", "sk", 0, kCustomerInvalid},
        {"cus", "sk", 0, kNothingPending},
    };
    for (const auto& c : cases) {
        // Both 0 and 7 pending are tried, and a refusal must leave either count unchanged.
        for (uint64_t pending : {uint64_t{0}, uint64_t{7}}) {
            // kNothingPending can only arise with nothing pending.
            if (c.message == kNothingPending && pending) continue;
            SCOPED_TRACE(c.message);
            UsageMeter meter;
            meter.pending_shots = pending;
            Script script;
            Secret key(c.key);
            auto r = flush_usage(meter, c.customer, key, kTestEndpoint, script.hooks());
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.message);
            EXPECT_EQ(meter.pending_shots.load(), pending);
            EXPECT_TRUE(script.sent.empty());
        }
    }
}

TEST(Flush, KeysAndCustomersAreSentUntrimmed) {
    UsageMeter meter;
    meter.pending_shots = 255;
    Script script{{answer(200)}};
    Secret key(" sk_x ");
    // 255 shots at 0x6553F100 appear as "ff" in the identifier.
    auto r = flush_usage(meter, " cus 1 ", key, kTestEndpoint, script.hooks(0x6553F100));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(script.sent.size(), 1u);
    // The key is sent untrimmed, leaving two spaces after "Bearer".
    EXPECT_EQ(script.sent[0].authorization, "Authorization: Bearer  sk_x ");
    expect_event_body(script.sent[0].body, "ff", "255", "%20cus%201%20");
}

TEST(Flush, KeyQuotedInAClientFailureIsRedacted) {
    UsageMeter meter;
    meter.pending_shots = 3;
    const std::string leak = "proxy said: Bearer " + std::string(kKey) + " refused";
    Script script{{no_answer(leak), no_answer(leak), no_answer(leak)}};
    // The key is passed with surrounding spaces, but the trimmed key is what redaction searches
    // for, so the bare key inside the transport error is masked.
    Secret key(" " + std::string(kKey) + " ");
    auto r = flush_usage(meter, "cus", key, kTestEndpoint, script.hooks());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), failed_after("attempt 3/3: proxy said: Bearer *** refused", 3));
}

TEST(Flush, ShotsRecordedDuringAFlushStayPending) {
    for (bool succeed : {true, false}) {
        UsageMeter meter;
        meter.pending_shots = 100;
        Script script;
        script.outcomes = succeed ? std::vector<HttpOutcome>{answer(200)}
                                  : std::vector<HttpOutcome>{answer(401)};
        // Runs while the 100 shots are out, adding 5 to a counter that exchange left at 0.
        script.during_send = [&] { meter.pending_shots.fetch_add(5); };
        Secret key(kKey);
        auto r = flush_usage(meter, "cus", key, kTestEndpoint, script.hooks());
        EXPECT_EQ(r.ok(), succeed);
        // Success leaves only the 5 recorded meanwhile; the 401 adds the 100 back on top, giving
        // 105.
        EXPECT_EQ(meter.pending_shots.load(), succeed ? 5u : 105u);
        if (succeed) {
            EXPECT_EQ(r->shots, 100u);
        }
    }
}

TEST(Flush, AnExceptionInTheTransportRestoresTheShots) {
    UsageMeter meter;
    meter.pending_shots = 42;
    // The transport throws on the first send, before any outcome, so only the TakenShots
    // destructor can restore the shots.
    FlushHooks hooks{[](const MeterRequest&) -> HttpOutcome { throw std::bad_alloc(); },
                     [](milliseconds) {}, [] { return uint64_t{1}; }};
    Secret key(kKey);
    EXPECT_THROW((void)flush_usage(meter, "cus", key, kTestEndpoint, hooks), std::bad_alloc);
    EXPECT_EQ(meter.pending_shots.load(), 42u);
}

TEST(Flush, RestoredShotsSaturateInsteadOfWrapping) {
    UsageMeter meter;
    meter.pending_shots = 100;
    Script script{{answer(401)}};
    // Recorded while the 100 are out: restoring them cannot fit.
    script.during_send = [&] { meter.pending_shots.fetch_add(UINT64_MAX - 10); };
    Secret key(kKey);
    auto r = flush_usage(meter, "cus", key, kTestEndpoint, script.hooks());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(meter.pending_shots.load(), UINT64_MAX);
}

TEST(Meter, AdditionsThatWouldWrapAreRefusedWithTheCounterUnchanged) {
    struct Case {
        uint64_t pending, count;
        bool ok;
        uint64_t after;
    };
    const Case cases[] = {
        {5, 10, true, 15},
        {0, UINT64_MAX, true, UINT64_MAX},
        {1, UINT64_MAX, false, 1},
        {UINT64_MAX, 0, true, UINT64_MAX},
        {UINT64_MAX, 1, false, UINT64_MAX},
        {UINT64_MAX - 1, 2, false, UINT64_MAX - 1},
    };
    for (const Case& c : cases) {
        // Example row: 2^64 - 2 plus 2 exceeds 2^64 - 1, so the sum is refused and the counter
        // keeps 2^64 - 2.
        SCOPED_TRACE(testing::Message() << c.pending << " + " << c.count);
        UsageMeter meter;
        meter.pending_shots = c.pending;
        Status s = add_pending_shots(meter, c.count);
        EXPECT_EQ(s.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(s.error(), "count " + std::to_string(c.count) + " would take the pending shots past 2^64 - 1");
        }
        EXPECT_EQ(meter.pending_shots.load(), c.after);
    }
}

TEST(ProcessMeter, OneCounterThatNeverWraps) {
    EXPECT_EQ(&usage_meter_init(), &usage_meter_init());
    EXPECT_EQ(usage_meter_init().event_name, "qec_syndrome_decodes");
    // Tops the shared process meter up to exactly 2^64 - 1, whatever earlier records left. The
    // meter stays there for the rest of the process.
    ASSERT_TRUE(record_shots(UINT64_MAX - accumulated_shots()));
    EXPECT_FALSE(record_shots(2).ok());
    EXPECT_EQ(accumulated_shots(), UINT64_MAX);
}

// Four recorders add 20000 × 3 each, 240000 in all, while two flushers take shots concurrently.
// Delivered plus remaining must equal that total, so no shot is lost between the take and a
// restore.
TEST(ProcessMeter, ConcurrentRecordsAndTakesLoseNothing) {
    UsageMeter meter;
    std::atomic<uint64_t> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) meter.pending_shots.fetch_add(3);
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Even i answers 401, so that flush restores its shots; odd i answers 200 and
                // keeps them. A flush that finds nothing pending just fails.
                Script script{{answer(i % 2 ? 200 : 401)}};
                Secret key(kKey);
                auto r = flush_usage(meter, "cus", key, kTestEndpoint, script.hooks());
                if (r.ok()) taken += r->shots;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load() + meter.pending_shots.load(), 4u * 20000u * 3u);
}

}  // namespace
}  // namespace velmor::services
