// get_latency_quantiles and start_metrics_server.
#include "core/metrics.h"
#include "python/binding.h"

namespace velmor::py {
namespace {

// Docstrings: text signature, "--" line, blank line, documentation.
constexpr const char* kDocGetLatencyQuantiles =
    "get_latency_quantiles()\n--\n\n"
    "get_latency_quantiles() -> tuple[float, float, float] | None\n\n"
    "Return the (p50, p90, p99) decode latency in microseconds per shot, computed over the\n"
    "most recent samples passed to `record_latency_us` (at most 8192), or None when no\n"
    "sample has been recorded yet. Works in every build; no metrics exporter is needed.";
constexpr const char* kDocStartMetricsServer =
    "start_metrics_server(addr=\"127.0.0.1:9090\")\n--\n\n"
    "Start the Prometheus metrics HTTP server.\n\n"
    "Raises:\n"
    "    RuntimeError: when the library was built without the Prometheus exporter\n"
    "        (the case in this build).";

// There are no parameters, so parse_args gets no output slots. When no latency quantiles are
// available, the function returns None; otherwise it returns a (p50, p90, p99) tuple of floats
// built with "(ddd)".
PyObject* get_latency_quantiles_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"get_latency_quantiles", {}, 0};
    if (!parse_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return guarded([]() -> PyObject* {
        auto q = velmor::get_latency_quantiles();
        if (!q) Py_RETURN_NONE;
        return Py_BuildValue("(ddd)", q->p50, q->p90, q->p99);
    });
}

PyObject* start_metrics_server_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"start_metrics_server", {"addr"}, 0};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    // An omitted addr leaves a[0] null, so kDefaultMetricsAddr is used. A passed addr that is not
    // a str fails in conv_str with its exception set.
    std::string addr = kDefaultMetricsAddr;
    if (a[0] && !conv_str(a[0], "addr", &addr)) return nullptr;
    auto s = velmor::start_metrics_server(addr);
    // Any error text from start_metrics_server is raised as RuntimeError. Unlike
    // get_latency_quantiles_impl, this body is not wrapped in guarded.
    if (!s) return raise(PyExc_RuntimeError, s.error());
    Py_RETURN_NONE;
}

}  // namespace

// These two definitions sit outside the anonymous namespace so that
// FUNCTION(get_latency_quantiles) and FUNCTION(start_metrics_server) in registry.cpp can point at
// them.
PyMethodDef get_latency_quantiles_def = {"get_latency_quantiles",
                                         VELMOR_FASTCALL(get_latency_quantiles_impl),
                                         VELMOR_FASTCALL_FLAGS, kDocGetLatencyQuantiles};
PyMethodDef start_metrics_server_def = {"start_metrics_server",
                                        VELMOR_FASTCALL(start_metrics_server_impl),
                                        VELMOR_FASTCALL_FLAGS, kDocStartMetricsServer};

}  // namespace velmor::py
