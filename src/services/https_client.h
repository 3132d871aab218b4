// The HTTPS client that carries meter events (libcurl).
#pragma once

#include "services/usage_meter.h"

namespace velmor::services {

// One POST of the request, form-encoded, with the standard safe transport:
// https only, peer and host verified, TLS 1.2 or later, redirects never
// followed, no signals, 10 s overall, at most kMaxResponseBody bytes of
// body read, never any tracing.  The header line built from the key is
// zeroed before it is freed.
HttpOutcome https_post(const MeterRequest& request);

inline constexpr long kRequestTimeoutMs = 10'000;

}  // namespace velmor::services
