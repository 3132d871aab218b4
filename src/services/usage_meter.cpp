/*
 * Keeps a process-wide atomic count of recorded shots and sends it to the billing service as one
 * form-encoded meter event per flush. Callers add shots through add_pending_shots or record_shots.
 * flush_usage first checks the customer id and key, then takes the whole count in one atomic step.
 * It builds the identifier and body once and posts the same request up to kFlushAttempts times
 * through injected hooks. TakenShots puts the taken count back, saturating, whenever the flush
 * does not deliver. resolve_billing_endpoint picks the URL and accepts an override only for an
 * https loopback host.
 */
#include "services/usage_meter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <optional>
#include <thread>

#include "common/fmt.h"
#include "common/utf8.h"
#include "services/https_client.h"

namespace velmor::services {

// The pointer is set on the first call, and C++ runs the initialisation of a function-local static
// once even when first calls race, so every caller gets the same meter.
UsageMeter& usage_meter_init() {
    // Never destroyed: a flush on another thread may outlive static destruction.
    static UsageMeter* meter = new UsageMeter();
    return *meter;
}

namespace {

// Adds to the counter unless the sum passes 2^64 - 1; then, when `saturate`,
// sets it to 2^64 - 1, else leaves it.  False when the sum did not fit.
bool add_without_wrap(std::atomic<uint64_t>& counter, uint64_t count, bool saturate) {
    uint64_t seen = counter.load();
    for (;;) {
        // Example: seen = 2^64 - 2 and count = 2 give fits false. Without saturate the counter is
        // left alone; with saturate it becomes 2^64 - 1. Either way false is returned.
        const bool fits = count <= UINT64_MAX - seen;
        if (!fits && !saturate) return false;
        // On failure, including a spurious one, compare_exchange_weak writes the current value
        // into seen, so each pass recomputes fits against the latest count.
        if (counter.compare_exchange_weak(seen, fits ? seen + count : UINT64_MAX)) return fits;
    }
}

}  // namespace

Status add_pending_shots(UsageMeter& meter, uint64_t count) {
    // An empty Status means success. Example: pending 5 plus count 10 leaves 15, while pending 1
    // plus 2^64 - 1 is refused and the counter stays at 1.
    if (add_without_wrap(meter.pending_shots, count, false)) return {};
    return fail("count " + std::to_string(count) + " would take the pending shots past 2^64 - 1");
}

Status record_shots(uint64_t count) { return add_pending_shots(usage_meter_init(), count); }

// A single load, so concurrent records or flushes may change the count right after it returns.
uint64_t accumulated_shots() { return usage_meter_init().pending_shots.load(); }

// ---------------------------------------------------------------------------
// Text

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The do-while emits at least one digit, so 0 gives "0", and 16 slots hold every digit a 64-bit
// value needs. Digits come out lowest first and are copied back in reverse: 255 gives "ff".
std::string hex_no_leading_zeros(uint64_t v) {
    char buf[16];
    int n = 0;
    do {
        buf[n++] = kLowerHex[v & 0xF];
        v >>= 4;
    } while (v);
    return std::string(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
}

// Always exactly 16 lower-case digits, highest nibble first, so 1 becomes fifteen zeros then "1".
// Two of these make the fixed 32-digit tail of an identifier.
void append_hex16(std::string& out, uint64_t v) {
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string percent_encode_form_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Reading bytes as unsigned char keeps values at or above 0x80 non-negative, so c >> 4 indexes
    // kHex within 0..15. A space becomes "%20" and the bytes C3 A9 become "%C3%A9".
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

bool has_control_bytes(std::string_view s) {
    // Bytes at or above 0x80 are not flagged, so multi-byte UTF-8 passes, while tab, CR, LF and
    // NUL are caught.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    // The next search starts past the three-character mask, so a secret that occurs inside "***"
    // is not found again in the mask just written. Redacting "*" in "**" yields "******" and
    // stops.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

// An unset variable and one that env_utf8 refuses both come out as "".
std::string env_text(const char* name) { return std::string(env_utf8(name).value_or("")); }

Secret env_secret(const char* name) {
    std::optional<std::string_view> v = env_utf8(name);
    // Unset or refused gives a default-constructed Secret.
    if (!v) return {};
    return Secret(*v);
}

// ---------------------------------------------------------------------------
// Identifier and body

namespace {

uint64_t os_random_seed() {
    uint64_t seed = 0;
    auto* p = reinterpret_cast<char*>(&seed);
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so partial reads are added up and calls
    // interrupted by a signal (EINTR) are retried. Any other error leaves the loop with got short.
    while (got < sizeof seed) {
        ssize_t n = getrandom(p + got, sizeof seed - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got == sizeof seed) return seed;
    // The fallback read must deliver all 8 bytes in one call. A short read or a failed open falls
    // through to the clock mix.
    if (int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
        ssize_t n = read(fd, &seed, sizeof seed);
        close(fd);
        if (n == static_cast<ssize_t>(sizeof seed)) return seed;
    }
    // No random source: the clock and this thread's stack address still tell flushes apart.
    uint64_t mix = static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    return mix ^ (reinterpret_cast<uintptr_t>(&seed) * 0x9E3779B97F4A7C15ULL);
}

}  // namespace

std::array<uint64_t, 2> thread_random_pair() {
    // thread_local: each thread seeds its own generator on its first call and keeps it for the
    // thread's lifetime, so threads draw separate sequences without locking.
    thread_local Wyrand gen{os_random_seed()};
    // a is drawn first, so r0 is the earlier of the two outputs.
    uint64_t a = gen.next();
    return {a, gen.next()};
}

// Example: timestamp 0x6553F100, 255 shots, r0 = 1 and r1 = 0xfedcba9876543210 give
// "velmor-6553f100-ff-0000000000000001fedcba9876543210". flush_usage builds it once per flush and
// resends it on every attempt.
std::string meter_event_identifier(uint64_t timestamp, uint64_t shots, uint64_t r0, uint64_t r1) {
    std::string id = "velmor-" + hex_no_leading_zeros(timestamp) + "-" + hex_no_leading_zeros(shots) + "-";
    append_hex16(id, r0);
    append_hex16(id, r1);
    return id;
}

std::string meter_event_body(std::string_view event_name, std::string_view identifier, uint64_t shots,
                             std::string_view customer_id, uint64_t timestamp) {
    // Fields go in a fixed order. The text fields are percent-encoded, so an "&" or "=" in a
    // customer id cannot start a new field. Shots and timestamp are decimal digits and need no
    // escaping, and the bracketed key names are written as they are.
    std::string body = "event_name=";
    body += percent_encode_form_value(event_name);
    body += "&identifier=";
    body += percent_encode_form_value(identifier);
    body += "&payload[value]=";
    body += std::to_string(shots);
    body += "&payload[stripe_customer_id]=";
    body += percent_encode_form_value(customer_id);
    body += "&timestamp=";
    body += std::to_string(timestamp);
    return body;
}

uint64_t unix_seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before the epoch gives a negative count, which is clamped to 0.
    return s.count() > 0 ? static_cast<uint64_t>(s.count()) : 0;
}

// ---------------------------------------------------------------------------
// Endpoint

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // std::tolower needs values representable as unsigned char, so each byte is cast first; a
        // plain char above 0x7F could be negative.
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

bool is_loopback_host(std::string_view host) {
    if (iequals(host, "localhost")) return true;
    std::string text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        text.assign(host.substr(1, host.size() - 2));
        in6_addr a6;
        return inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    text.assign(host);
    in_addr a4;  // dotted decimal only: no shorthand a resolver might read otherwise
    return inet_pton(AF_INET, text.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

bool is_port(std::string_view p) {
    // At most five digits keeps v below 100000, so the unsigned sum cannot overflow. "0", "65536"
    // and "" are refused.
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v >= 1 && v <= 65535;
}

// "https://HOST[:PORT][/]" with a loopback HOST, rebuilt from its parts; "" otherwise.
std::string loopback_base(std::string_view base) {
    constexpr std::string_view scheme = "https://";
    if (base.size() < scheme.size() || !iequals(base.substr(0, scheme.size()), scheme)) return {};
    std::string_view authority = base.substr(scheme.size());
    // Only one trailing slash is dropped; any further slash is then refused by the loop below.
    if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    for (char c : authority) {
        auto u = static_cast<unsigned char>(c);
        // No path, query, fragment, user part, escapes, spaces or control bytes.
        if (u <= 0x20 || u >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '%' || c == '\\')
            return {};
    }
    std::string_view host = authority, port;
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!is_port(port)) return {};
    }
    if (!is_loopback_host(host)) return {};
    return std::string(scheme) + std::string(authority);
}

}  // namespace

BillingEndpoint resolve_billing_endpoint(const char* api_base, const char* ca_file) {
    if (api_base) {
        std::string base = loopback_base(api_base);
        // The CA file is kept only for an accepted loopback override, and a null ca_file becomes
        // "".
        if (!base.empty()) return {base + std::string(kMeterEventsPath), ca_file ? ca_file : "", true};
    }
    // A null or refused api_base yields the production URL with no CA file and loopback false,
    // whatever ca_file holds.
    return {std::string(kBillingApiBase) + std::string(kMeterEventsPath), "", false};
}

// ---------------------------------------------------------------------------
// Flush

FlushHooks production_flush_hooks() {
    return {https_post, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, unix_seconds_now};
}

namespace {

// Shots taken out of the counter by a flush: added back unless delivered,
// also when the flush ends by an exception.
class TakenShots {
public:
    TakenShots(UsageMeter& meter, uint64_t shots) : meter_(meter), shots_(shots) {}
    TakenShots(const TakenShots&) = delete;
    TakenShots& operator=(const TakenShots&) = delete;
    ~TakenShots() { restore(); }
    // Only marks the shots as gone, so nothing is added back afterwards.
    void delivered() { done_ = true; }
    void restore() {
        // Adds back with saturation instead of refusing, because shots recorded during the flush
        // may have filled the counter. done_ is set either way, so a later restore or the
        // destructor adds nothing a second time.
        if (!done_) add_without_wrap(meter_.pending_shots, shots_, true);
        done_ = true;
    }

private:
    UsageMeter& meter_;
    uint64_t shots_;
    bool done_ = false;
};

std::string describe_failed_attempt(const HttpOutcome& out) {
    // With no response, the transport's own error text is the description. Otherwise it is the
    // status, with a note for 3xx, e.g. "HTTP status 307 (redirects are not followed)".
    if (!out.responded) return out.error;
    std::string text = "HTTP status " + std::to_string(out.status);
    if (out.status >= 300 && out.status < 400) text += " (redirects are not followed)";
    return text;
}

}  // namespace

Result<UsageReceipt> flush_usage(UsageMeter& meter, std::string_view customer_id, const Secret& api_key,
                                 const BillingEndpoint& endpoint, const FlushHooks& hooks) {
    const std::string_view key = api_key.reveal();
    // The four checks run in this order and all come before the take, so a refused flush never
    // touches the counter or sends anything. Emptiness is judged on trimmed text, but the
    // untrimmed customer id and key are what get sent.
    if (trim_white_space(customer_id).empty()) return fail(kCustomerEmpty);
    // The trimmed key is also what redaction later searches for, so a key passed with surrounding
    // spaces is still masked where a message quotes it bare.
    const std::string_view trimmed_key = trim_white_space(key);
    if (trimmed_key.empty()) return fail(kKeyEmpty);
    if (has_control_bytes(key)) return fail(kKeyInvalid);
    if (has_control_bytes(customer_id)) return fail(kCustomerInvalid);
    // Last guard: whatever a failure text quotes, the key never leaves in it.
    auto failure = [&](std::string message) { return fail(redact(std::move(message), trimmed_key)); };

    // exchange takes the whole count and leaves 0 in one atomic step. Shots recorded from here on
    // build up separately and are kept whatever this flush does.
    const uint64_t shots = meter.pending_shots.exchange(0);
    if (shots == 0) return fail(kNothingPending);
    // From here, any return or exception without delivered() puts the shots back through the
    // destructor.
    TakenShots taken(meter, shots);

    // Read once, so the identifier and the body carry the same timestamp.
    const uint64_t timestamp = hooks.now();
    const auto [r0, r1] = thread_random_pair();
    const std::string identifier = meter_event_identifier(timestamp, shots, r0, r1);
    const std::string body = meter_event_body(meter.event_name, identifier, shots, customer_id, timestamp);
    const Secret authorization("Authorization: Bearer ", key);
    // Built once, so every attempt sends identical bytes.
    const MeterRequest request{endpoint, authorization, body};

    std::string last_error;
    // Example: three 503s send three requests, sleep 1000, 2000 and 4000 ms, and fail quoting the
    // last attempt. A 503 then a 200 sleeps once and returns attempts 2.
    for (int attempt = 1; attempt <= kFlushAttempts; ++attempt) {
        const HttpOutcome out = hooks.send(request);
        const bool client_error = out.responded && out.status >= 400 && out.status < 500;
        // Only a 2xx records the event: a 1xx or 3xx (redirects are not
        // followed) recorded nothing, so it is retried like a 5xx.
        const bool success = out.responded && out.status >= 200 && out.status < 300;
        // A 4xx whose body holds kAlreadyRecorded counts as delivered, with that 4xx as the
        // receipt status. For example, a 502 followed by a 400 carrying that text returns attempts
        // 2 and status 400.
        if (success || (client_error && out.body.find(kAlreadyRecorded) != std::string::npos)) {
            taken.delivered();
            return UsageReceipt{std::string(meter.event_name), shots, timestamp, attempt, out.status};
        }
        // Any other 4xx ends the flush at once, with no sleep and no further attempt. A status
        // such as 600 is neither success nor 4xx, so it reaches the retry path.
        if (client_error) {
            taken.restore();
            return failure(format_message(kRejected, {std::to_string(out.status)}));
        }
        last_error = format_message("attempt {}/{}: {}", {std::to_string(attempt), std::to_string(kFlushAttempts),
                                                          describe_failed_attempt(out)});
        // This also sleeps after the last failed attempt, before giving up.
        hooks.sleep(kRetryDelays[static_cast<size_t>(attempt - 1)]);
    }
    // The shots go back before the failure returns; the destructor then finds done_ set and adds
    // nothing.
    taken.restore();
    return failure(format_message(kFlushFailed, {std::to_string(kFlushAttempts), last_error, std::to_string(shots)}));
}

}  // namespace velmor::services
