// Forced unwinds (thread exit, cancellation) inside catch-alls.  Such an
// unwind may not be swallowed: a handler either rethrows it with `throw;` or
// never returns.
#pragma once

#include <exception>

namespace velmor {

// Inside `catch (...)`: true when the exception being handled is a forced
// unwind.  It carries no C++ exception object, so this asks for one instead of
// catching `abi::__forced_unwind&`, which binds a reference to null.
inline bool handling_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace velmor
