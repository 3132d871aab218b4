// The registration table: every class and module function, in the order in
// which the module body adds them (and `__all__` lists them).
#pragma once

#include <vector>

#include "python/binding.h"

namespace velmor::py {

struct Registration {
    const char* name;
    const ClassDef* cls;   // a class, with the slot that caches its type ...
    PyObject** cache;
    PyMethodDef* fn;       // ... or a module function
};

const std::vector<Registration>& registrations();

// Classes: each defined in its own binding file.
#define VELMOR_DECLARE_CLASS(id) \
    extern const ClassDef id##_class; \
    extern PyObject* id##_type_cache;
// Functions: each a PyMethodDef in the binding file of its group.
#define VELMOR_DECLARE_FUNCTION(id) extern PyMethodDef id##_def;

}  // namespace velmor::py
