// Helpers shared by the three history-decoder classes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/fmt.h"
#include "python/binding.h"

namespace velmor::py {

// A list of `bytes` objects, one per row.
inline PyObject* bytes_rows(const std::vector<std::vector<uint8_t>>& rows) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(rows[i].data()),
                                                static_cast<Py_ssize_t>(rows[i].size()));
        if (!b) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), b);
    }
    return list;
}

// `None`/absent, or a sequence of integers 0..255.
inline bool conv_opt_u8_vec(PyObject* o, const char* name, std::optional<std::vector<uint8_t>>* out) {
    if (is_none(o)) {
        out->reset();
        return true;
    }
    std::vector<uint8_t> v;
    if (!conv_u8_vec(o, name, &v)) return false;
    *out = std::move(v);
    return true;
}

// The streaming and sliding-window syndrome checks: contiguity, then length.
inline bool check_window_syndrome(const ArrayView& a, uint64_t n_checks) {
    if (!a.contiguous) {
        raise_value_error(format_message("Invalid syndrome: {}", {kNotContiguous}));
        return false;
    }
    if (a.len != n_checks) {
        raise_value_error("Expected syndrome length " + std::to_string(n_checks) + ", got " + std::to_string(a.len));
        return false;
    }
    return true;
}

}  // namespace velmor::py
