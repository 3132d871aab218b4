// LERBenchmark: the nine fixed logical-error-rate cases.  Holds nothing;
// `run_all` keeps the GIL for the whole run; a signal handler that raises
// stops it.
#include "benchmark/ler_benchmark.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

// Holds no state. It exists so that run_all has a self with an access flag.
struct LerBenchmarkRecord {};
using Obj = Object<LerBenchmarkRecord>;

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Takes no arguments; parse_tuple_args still refuses any that are passed.
    static const Signature sig{"LERBenchmark.__new__", {}, 0};
    PyObject* a[1];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* { return wrap_record(type, new LerBenchmarkRecord{}); });
}

PyObject* run_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"run_all", {}, 0};
    // Shared access is enough because the record has nothing to change. The suite result is turned
    // into rows by ler_rows_json, formatted by pretty_report, and returned as a str with its
    // explicit byte length.
    return run_method<SharedAccess, 0>(sig, flag_of<LerBenchmarkRecord>(self), args, nargs, kwnames,
                                       [&](PyObject**) {
        const std::string text = pretty_report(ler_rows_json(with_signal_checks([] { return run_ler_suite(); })));
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyMethodDef methods[] = {
    {"run_all", VELMOR_FASTCALL(run_all), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("run_all($self)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(LERBenchmark)

const ClassDef LERBenchmark_class = {
    "LERBenchmark",
    "LERBenchmark()",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<LerBenchmarkRecord>,
    methods,
    nullptr,
};
PyObject* LERBenchmark_type_cache = nullptr;

}  // namespace velmor::py
