// BenchmarkSuite: latency and faithfulness of the blossom decoder on one code.
// `run` keeps the GIL and holds the object exclusively for the whole run; a
// signal handler that raises stops it.
#include "benchmark/benchmark_suite.h"
#include "python/binding.h"
#include "python/registry.h"

namespace velmor::py {
namespace {

using Record = BenchmarkSuite;
using Obj = Object<Record>;

// Used only when the argument is None, because conv_opt_* leaves the optional empty and value_or
// then picks these.
constexpr uint64_t kDefaultSamples = 10000;
constexpr uint64_t kDefaultSeed = 42;
constexpr double kDefaultPhysError = 0.01;

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The trailing 4 makes the first four parameters required, so only phys_error may be left out;
    // a required one still accepts None and then takes its default.
    static const Signature sig{"BenchmarkSuite.__new__",
                               {"check_to_qubits", "n_qubits", "n_samples", "seed", "phys_error"}, 4};
    // One slot per Signature parameter, in the same order; a[i] corresponds to params[i].
    PyObject* a[5];
    if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        CheckLists checks;
        std::optional<uint64_t> n_qubits, n_samples, seed;
        std::optional<double> phys_error;
        if (!conv_check_lists(a[0], "check_to_qubits", &checks) || !conv_opt_u64(a[1], "n_qubits", &n_qubits) ||
            !conv_opt_u64(a[2], "n_samples", &n_samples) || !conv_opt_u64(a[3], "seed", &seed) ||
            !conv_opt_f64(a[4], "phys_error", &phys_error))
            return nullptr;
        // The decoder is fixed to "blossom"; n_qubits stays optional and is passed through
        // unresolved.
        auto built = build_benchmark_suite(std::move(checks), n_qubits, n_samples.value_or(kDefaultSamples),
                                           seed.value_or(kDefaultSeed), phys_error.value_or(kDefaultPhysError),
                                           "blossom");
        // A builder failure is turned into a ValueError carrying the builder's message.
        if (!built) return raise_value_error(built.error());
        return wrap_record(type, new Record(std::move(built).value()));
    });
}

PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"run", {}, 0};
    // The exclusive access lasts for the whole benchmark, so any other access to this object while
    // it runs fails with "Already borrowed"; with_signal_checks lets a raising signal handler end
    // the run.
    return run_method<ExclusiveAccess, 0>(sig, flag_of<Record>(self), args, nargs, kwnames, [&](PyObject**) {
        const std::string text = pretty_report(
            benchmark_report_json(with_signal_checks([&] { return run_benchmark(record_of<Record>(self)); })));
        // The size is passed explicitly, so the report text is decoded as UTF-8 without relying on
        // a NUL terminator.
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyMethodDef methods[] = {
    {"run", VELMOR_FASTCALL(run), VELMOR_FASTCALL_FLAGS, VELMOR_DOC("run($self)", "")},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

VELMOR_DECLARE_CLASS(BenchmarkSuite)

const ClassDef BenchmarkSuite_class = {
    "BenchmarkSuite",
    "BenchmarkSuite(check_to_qubits, n_qubits, n_samples, seed, phys_error=None)",
    nullptr,
    sizeof(Obj),
    construct,
    object_dealloc<Record>,
    methods,
    nullptr,
};
PyObject* BenchmarkSuite_type_cache = nullptr;

}  // namespace velmor::py
