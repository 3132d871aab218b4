#include "python/registry.h"

namespace velmor::py {

#define CLASS(id, name) {name, &id##_class, &id##_type_cache, nullptr}
#define FUNCTION(id) {#id, nullptr, nullptr, &id##_def}

VELMOR_DECLARE_FUNCTION(start_metrics_server)
VELMOR_DECLARE_FUNCTION(get_latency_quantiles)

const std::vector<Registration>& registrations() {
    static const std::vector<Registration> table = {
        FUNCTION(start_metrics_server),
        FUNCTION(get_latency_quantiles),
    };
    return table;
}

}  // namespace velmor::py
