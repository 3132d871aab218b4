/*
 * Keeps one error record per thread. set_last_error stores the text and clear_last_error drops it.
 * last_error_copy hands out a NUL-terminated heap copy, which the record owns until that thread's
 * next copy. When storing the text throws, a static text stands in for it.
 */
#include "capi/last_error.h"

#include <cstring>
#include <memory>
#include <new>

namespace velmor {
namespace {

struct LastError {
    std::string message;
    const char* fixed = nullptr;  // a static text used when `message` could not be stored
    bool present = false;
    std::unique_ptr<char[]> copy;  // the pointer last handed out
};

LastError& state() noexcept {
    // Being thread_local, each thread reads and replaces only its own message and copy.
    thread_local LastError s;
    return s;
}

}  // namespace

void set_last_error(std::string_view message) noexcept {
    LastError& s = state();
    s.present = true;
    try {
        s.message.assign(message.data(), message.size());
        s.fixed = nullptr;
    } catch (...) {
        // The assign failed, but present stays true, so readers still learn that an error
        // happened.
        s.fixed = kLastErrorNoMemory;
    }
}

void clear_last_error() noexcept {
    LastError& s = state();
    s.present = false;
    s.fixed = nullptr;
    s.message.clear();
}

bool has_last_error() noexcept { return state().present; }

const char* last_error_copy() noexcept {
    LastError& s = state();
    if (!s.present) return nullptr;
    std::string_view text = s.fixed ? std::string_view(s.fixed) : std::string_view(s.message);
    // An embedded NUL would cut the C string short, so a fixed marker replaces the whole text.
    if (text.find('\0') != std::string_view::npos) text = kLastErrorContainedNul;
    std::unique_ptr<char[]> fresh(new (std::nothrow) char[text.size() + 1]);
    if (!fresh) return kLastErrorCopyFailed;
    std::memcpy(fresh.get(), text.data(), text.size());
    fresh[text.size()] = '\0';
    s.copy = std::move(fresh);  // the previous copy is released only now
    return s.copy.get();
}

}  // namespace velmor
