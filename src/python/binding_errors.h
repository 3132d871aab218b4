// Python exceptions raised by the binding: the internal-failure type, the
// "while processing" argument note, and C++ exceptions turned into Python ones.
#pragma once

#include "python/binding_gil.h"

#include <cstddef>
#include <exception>
#include <new>
#include <string>

#include "common/forced_unwind.h"
#include "common/result.h"
#include "common/stop.h"

namespace velmor::py {

// The exception raised for a broken invariant reached from input.  Derived
// from BaseException so that `except Exception` does not swallow it.
PyObject* internal_failure_type();

// Set an exception and return nullptr, for `return raise(...)`.
std::nullptr_t raise(PyObject* type, const std::string& message);
std::nullptr_t raise_value_error(const std::string& message);
std::nullptr_t raise_internal(const std::string& message);
// Raises the Failure's message as the given exception type.
std::nullptr_t raise_failure(PyObject* type, const Failure& f);

// Add "while processing '<name>'" to the notes of the pending exception.
void add_argument_note(const char* name);
// The failure paths of a converter (false) and of a method body (nullptr),
// the argument's note added to the pending exception.
inline bool noted(const char* name) {
    add_argument_note(name);
    return false;
}
inline std::nullptr_t noted_null(const char* name) {
    add_argument_note(name);
    return nullptr;
}

// Runs a binding body, turning C++ exceptions into Python ones: bad_alloc
// becomes MemoryError, a stop for a pending exception (with_signal_checks)
// that exception, anything else the internal-failure exception.  A
// forced unwind (a finalising interpreter ending this thread from inside a
// Python call the body made) can neither be swallowed nor be let through our
// destructors without the lock: the thread is parked.  Every catch-all of
// this layer asks handling_forced_unwind() first.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise_internal(e.what());
    } catch (const StopRequested&) {
        if (PyErr_Occurred()) return nullptr;
        return raise_internal("work stopped without a pending exception");
    } catch (...) {
        if (handling_forced_unwind()) park_thread();
        return raise_internal("unknown internal failure");
    }
}

}  // namespace velmor::py
