// Deprecation warnings issued through the interpreter's "warnings" module, so
// that warning filters (including "error") apply as they do to Python code.
#pragma once

#include "python/binding.h"

namespace velmor::py {

// Calls warnings.warn(message, category).  Takes over the reference to
// `category`.  Returns false with the call's exception set when it raises.
bool warn_deprecation(PyObject* warnings_module, const char* message, PyObject* category);

// Imports "warnings" and issues a DeprecationWarning with `message`.
bool issue_deprecation_warning(const char* message);

}  // namespace velmor::py
