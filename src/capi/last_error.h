// The per-thread last error of the C interface: one optional message per
// thread, plus the NUL-terminated copy most recently handed out for it.
// Nothing here throws, so it can be used on every path out of an
// `extern "C"` function.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

// Replaces the calling thread's message.  When the copy cannot be
// allocated, the message becomes kLastErrorNoMemory instead.
void set_last_error(std::string_view message) noexcept;
void clear_last_error() noexcept;
bool has_last_error() noexcept;

// A fresh NUL-terminated copy of the thread's message, or nullptr when it
// has none.  The copy replaces (and releases) the one returned by the
// thread's previous call, and is allocated before that one is released, so
// two successive calls never return the same pointer.  A message containing
// a NUL byte is copied as kLastErrorContainedNul.  If the copy cannot be
// allocated, a static text (kLastErrorCopyFailed) is returned.
const char* last_error_copy() noexcept;

inline constexpr const char* kLastErrorContainedNul = "<error message contained NUL>";
inline constexpr const char* kLastErrorNoMemory = "out of memory while recording the error message";
inline constexpr const char* kLastErrorCopyFailed = "<out of memory while copying the error message>";

}  // namespace velmor
