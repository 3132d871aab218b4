#include "python/registry.h"

namespace velmor::py {

#define CLASS(id, name) {name, &id##_class, &id##_type_cache, nullptr}
#define FUNCTION(id) {#id, nullptr, nullptr, &id##_def}

VELMOR_DECLARE_FUNCTION(py_check_to_edges)
VELMOR_DECLARE_FUNCTION(py_generate_parity_check_matrix)
VELMOR_DECLARE_FUNCTION(py_compute_detector_differences)
VELMOR_DECLARE_FUNCTION(py_estimate_distance)
VELMOR_DECLARE_FUNCTION(start_metrics_server)
VELMOR_DECLARE_FUNCTION(get_latency_quantiles)

const std::vector<Registration>& registrations() {
    static const std::vector<Registration> table = {
        FUNCTION(py_check_to_edges),
        FUNCTION(py_generate_parity_check_matrix),
        FUNCTION(py_compute_detector_differences),
        FUNCTION(py_estimate_distance),
        FUNCTION(start_metrics_server),
        FUNCTION(get_latency_quantiles),
    };
    return table;
}

}  // namespace velmor::py
