// run_mcp_server: the tool server on standard input and output.
#include "python/binding.h"
#include "server/server_runtime.h"

namespace velmor::py {
namespace {

constexpr const char* kDocRunMcpServer =
    "run_mcp_server()\n--\n\n"
    "Python signature:\n"
    "```python\n"
    "run_mcp_server()\n"
    "```";

PyObject* run_mcp_server_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"run_mcp_server", {}, 0};
    if (!parse_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    return guarded([]() -> PyObject* {
        // The interpreter lock is kept for the whole run; the server's own
        // threads never call into the interpreter.  The calling thread runs
        // the signal handlers while it waits, so Ctrl-C ends the server.
        Status s = with_signal_checks([] { return velmor::server::run_mcp_server(); });
        if (!s) return raise(PyExc_RuntimeError, s.error());
        Py_RETURN_NONE;
    });
}

}  // namespace

PyMethodDef run_mcp_server_def = {"run_mcp_server", VELMOR_FASTCALL(run_mcp_server_impl), VELMOR_FASTCALL_FLAGS,
                                  kDocRunMcpServer};

}  // namespace velmor::py
