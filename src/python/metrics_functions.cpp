// get_latency_quantiles and start_metrics_server.
#include "core/metrics.h"
#include "python/binding.h"

namespace velmor::py {
namespace {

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
    std::string addr = kDefaultMetricsAddr;
    if (a[0] && !conv_str(a[0], "addr", &addr)) return nullptr;
    auto s = velmor::start_metrics_server(addr);
    if (!s) return raise(PyExc_RuntimeError, s.error());
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef get_latency_quantiles_def = {"get_latency_quantiles",
                                         VELMOR_FASTCALL(get_latency_quantiles_impl),
                                         VELMOR_FASTCALL_FLAGS, kDocGetLatencyQuantiles};
PyMethodDef start_metrics_server_def = {"start_metrics_server",
                                        VELMOR_FASTCALL(start_metrics_server_impl),
                                        VELMOR_FASTCALL_FLAGS, kDocStartMetricsServer};

}  // namespace velmor::py
