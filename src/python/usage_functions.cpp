// Usage metering: py_record_shots, py_get_accumulated_shots, py_flush_usage.
#include <cstdlib>

#include "python/binding.h"
#include "services/usage_meter.h"

namespace velmor::py {
namespace {

namespace svc = velmor::services;

constexpr const char* kDocRecordShots =
    VELMOR_DOC("py_record_shots(count)", "Python wrapper to record decode shots in telemetry accumulator.");
constexpr const char* kDocGetAccumulatedShots =
    VELMOR_DOC("py_get_accumulated_shots()", "Python wrapper to get total accumulated shots.");
constexpr const char* kDocFlushUsage = VELMOR_DOC(
    "py_flush_usage(customer_id=None, api_key=None)",
    "Python wrapper flushing pending usage to Stripe (R4-03).\n"
    "\n"
    "`customer_id` falls back to `VELMOR_STRIPE_CUSTOMER_ID`, `api_key` to\n"
    "`STRIPE_SECRET_KEY`. Returns a receipt dict on success; raises\n"
    "`RuntimeError` on failure (shots remain pending for a later retry).");

// Adds count to the accumulated shot total. A failing record raises OverflowError with a note
// naming the count argument.
PyObject* record_shots_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"py_record_shots", {"count"}, 1};
    PyObject* a[1];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    uint64_t count;
    if (!conv_u64(a[0], "count", &count)) return nullptr;
    // The error from record_shots is turned into the Python exception here, and the note added
    // after it names the argument.
    if (Status ok = svc::record_shots(count); !ok) {
        raise(PyExc_OverflowError, ok.error());
        add_argument_note("count");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Takes no arguments; the parser still refuses any that are passed.
PyObject* get_accumulated_shots_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Signature sig{"py_get_accumulated_shots", {}, 0};
    if (!parse_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    // Returned as a Python int through py_u64.
    return py_u64(svc::accumulated_shots());
}

// The argument when given, else the environment variable.
bool text_or_env(PyObject* arg, const char* name, const char* env, std::string* out) {
    // None or an omitted argument both read the environment variable; any other value must be a
    // str.
    if (is_none(arg)) {
        *out = svc::env_text(env);
        return true;
    }
    return conv_str(arg, name, out);
}

// The key follows the same rule as text_or_env, but is kept as a Secret and read from
// STRIPE_SECRET_KEY when not given.
bool key_or_env(PyObject* arg, svc::Secret* out) {
    if (is_none(arg)) {
        *out = svc::env_secret("STRIPE_SECRET_KEY");
        return true;
    }
    std::string text;
    if (!conv_str(arg, "api_key", &text)) {
        // A str that UTF-8 cannot encode (a lone surrogate): the codec's error
        // would hold the whole key in its arguments and repr.
        if (PyErr_ExceptionMatches(PyExc_UnicodeError)) {
            // The codec error is cleared and replaced by the fixed kKeyInvalid text, so the raised
            // error holds none of the given string.
            PyErr_Clear();
            raise(PyExc_RuntimeError, svc::kKeyInvalid);
        }
        return false;
    }
    *out = svc::Secret::take(text);
    // Secret::take receives the converted text, which stays in `text` until this function returns.
    return true;
}

// The receipt, keys in this order.
PyObject* receipt_dict(const svc::UsageReceipt& r) {
    // A fresh dict; on any failure below it is released with `d` and null is returned.
    OwnedRef d(PyDict_New());
    if (!d) return nullptr;
    // Each value is a new reference or null; a null is caught in the loop below.
    const std::pair<const char*, PyObject*> items[] = {
        {"event_name", PyUnicode_FromStringAndSize(r.event_name.data(), static_cast<Py_ssize_t>(r.event_name.size()))},
        {"shots", to_python(r.shots)},
        {"timestamp", to_python(r.timestamp)},
        {"attempts", to_python(r.attempts)},
        {"stripe_response_status", to_python(r.stripe_response_status)},
    };
    bool ok = true;
    for (const auto& [key, value] : items) {
        // Once ok is false, later inserts are skipped by the short-circuit, but every value is
        // still released, so a partial failure leaks none of them.
        ok = ok && value && PyDict_SetItemString(d.get(), key, value) == 0;
        // PyDict_SetItemString takes its own reference, so this releases the one from the builders
        // above.
        Py_XDECREF(value);
    }
    return ok ? d.release() : nullptr;
}

PyObject* flush_usage_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Both parameters are optional.
    static const Signature sig{"py_flush_usage", {"customer_id", "api_key"}, 0};
    PyObject* a[2];
    if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
    return guarded([&]() -> PyObject* {
        std::string customer_id;
        svc::Secret api_key;
        // customer_id is resolved first; if it fails, the key is never read.
        if (!text_or_env(a[0], "customer_id", "VELMOR_STRIPE_CUSTOMER_ID", &customer_id) || !key_or_env(a[1], &api_key))
            return nullptr;
        // Read with the interpreter lock held, like every other variable, so
        // no Python thread changes the environment under the read.
        const svc::BillingEndpoint endpoint =
            svc::resolve_billing_endpoint(std::getenv("VELMOR_STRIPE_API_BASE"), std::getenv("VELMOR_STRIPE_CA_FILE"));
        // The lambda runs at once, so the GIL is back before result is inspected and any exception
        // is raised with the lock held.
        auto result = [&] {
            ReleaseGil nogil;
            return svc::flush_usage(svc::usage_meter_init(), customer_id, api_key, endpoint,
                                    svc::production_flush_hooks());
        }();
        // The flush error text becomes a RuntimeError.
        if (!result) return raise(PyExc_RuntimeError, result.error());
        // On success the receipt is turned into a dict, with keys in the order listed in
        // receipt_dict.
        return receipt_dict(*result);
    });
}

}  // namespace

PyMethodDef py_record_shots_def = {"py_record_shots", VELMOR_FASTCALL(record_shots_impl), VELMOR_FASTCALL_FLAGS,
                                   kDocRecordShots};
PyMethodDef py_get_accumulated_shots_def = {"py_get_accumulated_shots", VELMOR_FASTCALL(get_accumulated_shots_impl),
                                            VELMOR_FASTCALL_FLAGS, kDocGetAccumulatedShots};
// Flushes pending usage to the billing endpoint resolved from the two environment variables above.
PyMethodDef py_flush_usage_def = {"py_flush_usage", VELMOR_FASTCALL(flush_usage_impl), VELMOR_FASTCALL_FLAGS,
                                  kDocFlushUsage};

}  // namespace velmor::py
