#include "services/https_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <new>

namespace velmor::services {
namespace {

CURLcode global_init_once() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return code;
}

struct BodySink {
    std::string data;
    bool capped = false;
};

// Called by libcurl: keeps the first kMaxResponseBody bytes, then stops the
// transfer.  No exception may cross libcurl's frames.
size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) noexcept {
    auto* sink = static_cast<BodySink*>(user);
    const size_t len = size * nmemb;
    const size_t room = kMaxResponseBody - sink->data.size();
    try {
        if (len > room) {
            sink->data.append(ptr, room);
            sink->capped = true;
            return 0;
        }
        sink->data.append(ptr, len);
        return len;
    } catch (...) {
        return 0;
    }
}

class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* n = list_; n; n = n->next) explicit_bzero(n->data, std::strlen(n->data));
        curl_slist_free_all(list_);
    }
    bool append(const char* line) {
        curl_slist* next = curl_slist_append(list_, line);
        if (!next) return false;
        list_ = next;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

struct EasyHandle {
    CURL* h = curl_easy_init();
    ~EasyHandle() {
        if (h) curl_easy_cleanup(h);
    }
};

HttpOutcome no_response(std::string text) {
    HttpOutcome out;
    out.error = std::move(text);
    return out;
}

}  // namespace

HttpOutcome https_post(const MeterRequest& request) {
    if (CURLcode rc = global_init_once(); rc != CURLE_OK)
        return no_response(std::string("HTTPS client initialisation failed: ") + curl_easy_strerror(rc));
    EasyHandle easy;
    if (!easy.h) return no_response("HTTPS client initialisation failed");
    CURL* h = easy.h;

    HeaderList headers;
    if (!headers.append(request.authorization.c_str()) ||
        !headers.append("Content-Type: application/x-www-form-urlencoded"))
        throw std::bad_alloc();

    BodySink sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const BillingEndpoint& ep = request.endpoint;
    // Every option that guards the key is set explicitly and must take: a
    // client that cannot be set up this way sends nothing.
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    if (!ep.ca_file.empty()) set(CURLOPT_CAINFO, ep.ca_file.c_str());
    // A server on this machine is reached directly, never through a proxy
    // named by the environment.
    if (ep.loopback) set(CURLOPT_PROXY, "");
    set(CURLOPT_URL, ep.url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &sink);
    if (rc != CURLE_OK) return no_response(std::string("HTTPS client set-up failed: ") + curl_easy_strerror(rc));

    rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status > 0) {
        // A status line arrived: the answer counts even when its body could
        // not be read in full (then it counts as empty, unless cut at the cap).
        HttpOutcome out;
        out.responded = true;
        out.status = status;
        if (rc == CURLE_OK || sink.capped) out.body = std::move(sink.data);
        return out;
    }
    return no_response(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace velmor::services
