// Usage metering: the process-wide count of shots a caller has recorded and
// its delivery, one meter event per flush, to the billing service.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/wyrand.h"
#include "services/secret.h"

namespace velmor::services {

inline constexpr std::string_view kMeterEventName = "qec_syndrome_decodes";
inline constexpr int kFlushAttempts = 3;
// Sleep after each failed attempt, the last one included.
inline constexpr std::array<std::chrono::milliseconds, kFlushAttempts> kRetryDelays = {
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(4000)};

// A 4xx answer whose body holds this was recorded by an earlier attempt.
inline constexpr std::string_view kAlreadyRecorded = "already exists with identifier";

inline constexpr const char* kCustomerEmpty = "customer_id cannot be empty";
inline constexpr const char* kKeyEmpty = "Stripe API key cannot be empty (set STRIPE_SECRET_KEY or pass api_key)";
inline constexpr const char* kKeyInvalid = "Stripe API key contains invalid characters";
inline constexpr const char* kCustomerInvalid = "customer_id contains invalid characters";
inline constexpr const char* kNothingPending = "no pending shots to flush";
inline constexpr const char* kRejected =
    "Stripe rejected the meter event (HTTP {}). Check the API key and customer id.";
inline constexpr const char* kFlushFailed =
    "Stripe meter event flush failed after {} attempts ({}); {} shots remain pending.";

struct UsageMeter {
    std::string_view event_name = kMeterEventName;
    std::atomic<uint64_t> pending_shots{0};  // never wraps: see add_pending_shots
};

// The process's meter, created by the first call and never destroyed.
UsageMeter& usage_meter_init();
// Adds count to the meter's pending shots, or refuses with the counter
// unchanged when the sum would pass 2^64 - 1: a wrapped count loses billing.
Status add_pending_shots(UsageMeter& meter, uint64_t count);
// add_pending_shots on the process's meter.
Status record_shots(uint64_t count);
uint64_t accumulated_shots();

// Form-value encoding: ASCII letters, digits and "-._~" are kept, every other
// byte becomes "%XX" (upper-case hex).
std::string percent_encode_form_value(std::string_view text);

using velmor::Wyrand;
// Two consecutive outputs of the calling thread's generator, which is seeded
// once per thread from the operating system's random source.
std::array<uint64_t, 2> thread_random_pair();

// "velmor-{timestamp:x}-{shots:x}-{r0:016x}{r1:016x}"
std::string meter_event_identifier(uint64_t timestamp, uint64_t shots, uint64_t r0, uint64_t r1);
std::string meter_event_body(std::string_view event_name, std::string_view identifier, uint64_t shots,
                             std::string_view customer_id, uint64_t timestamp);
// Whole seconds since the Unix epoch, 0 before it.
uint64_t unix_seconds_now();

// Text of an environment variable; unset or not valid UTF-8 gives "".
std::string env_text(const char* name);
Secret env_secret(const char* name);

// Any byte below 0x20 or equal to 0x7F: such a value could break the header
// or the form it is written into.
bool has_control_bytes(std::string_view s);
// Every occurrence of `secret` in `text` replaced by "***".
std::string redact(std::string text, std::string_view secret);

// Where a flush sends its event.
struct BillingEndpoint {
    std::string url;        // the meter-events resource
    std::string ca_file;    // trust anchors for a test server; empty: the system's
    bool loopback = false;  // a test server on this machine: never through a proxy
    bool operator==(const BillingEndpoint&) const = default;
};

inline constexpr std::string_view kBillingApiBase = "https://api.stripe.com";
inline constexpr std::string_view kMeterEventsPath = "/v1/billing/meter_events";

// The production endpoint, unless `api_base` (VELMOR_STRIPE_API_BASE) names
// an https server on a loopback host (127.0.0.0/8, ::1, localhost) with at
// most a port and a trailing "/": then that server, trusting `ca_file`
// (VELMOR_STRIPE_CA_FILE).  Any other value of either is ignored, so no
// setting can send the key to another host.  Null means unset.
BillingEndpoint resolve_billing_endpoint(const char* api_base, const char* ca_file);

// One meter event, the same bytes for every attempt of a flush.
struct MeterRequest {
    const BillingEndpoint& endpoint;
    const Secret& authorization;  // the whole "Authorization: Bearer ..." header line
    std::string_view body;
};

// What one attempt came back with: a response (status line received) or a failure text.
struct HttpOutcome {
    bool responded = false;
    long status = 0;
    std::string body;   // at most kMaxResponseBody bytes; empty when unreadable
    std::string error;  // when no response
};

inline constexpr size_t kMaxResponseBody = 64 * 1024;

struct FlushHooks {
    std::function<HttpOutcome(const MeterRequest&)> send;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<uint64_t()> now;
};
// The HTTPS client, real sleeps and the wall clock.
FlushHooks production_flush_hooks();

struct UsageReceipt {
    std::string event_name;
    uint64_t shots;
    uint64_t timestamp;
    int attempts;
    long stripe_response_status;
};

// Validates, takes every pending shot and sends them as one meter event with
// up to kFlushAttempts attempts.  On success the shots stay taken; on failure
// after the take they are added back, the sum held at 2^64 - 1 should shots
// recorded meanwhile leave no room.  Runs without the interpreter lock.
Result<UsageReceipt> flush_usage(UsageMeter& meter, std::string_view customer_id, const Secret& api_key,
                                 const BillingEndpoint& endpoint, const FlushHooks& hooks);

}  // namespace velmor::services
