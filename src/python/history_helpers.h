// Helpers shared by the three history-decoder classes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/fmt.h"
#include "python/binding.h"

namespace velmor::py {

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
        raise_not_contiguous("Invalid syndrome: {}");
        return false;
    }
    if (a.len != n_checks) {
        raise_value_error("Expected syndrome length " + std::to_string(n_checks) + ", got " + std::to_string(a.len));
        return false;
    }
    return true;
}

}  // namespace velmor::py
