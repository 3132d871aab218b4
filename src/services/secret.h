// A credential held in memory of its own that is zeroed when dropped.  It has
// no printing or conversion: its bytes leave only through reveal().
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <string.h>  // explicit_bzero

namespace velmor::services {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text) : Secret(text, {}) {}
    // prefix + text in one buffer, so no partial copy is left behind.
    Secret(std::string_view prefix, std::string_view text) : n_(prefix.size() + text.size()) {
        if (n_ == 0) return;
        p_ = std::make_unique<char[]>(n_ + 1);  // zero-filled: NUL-terminated
        if (!prefix.empty()) std::memcpy(p_.get(), prefix.data(), prefix.size());
        if (!text.empty()) std::memcpy(p_.get() + prefix.size(), text.data(), text.size());
    }
    // Copies `s` and zeroes it.
    static Secret take(std::string& s) {
        Secret out(s);
        explicit_bzero(s.data(), s.size());
        s.clear();
        return out;
    }
    Secret(Secret&& o) noexcept : p_(std::move(o.p_)), n_(o.n_) { o.n_ = 0; }
    Secret& operator=(Secret&& o) noexcept {
        if (this != &o) {
            wipe();
            p_ = std::move(o.p_);
            n_ = o.n_;
            o.n_ = 0;
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    std::string_view reveal() const { return {p_.get(), n_}; }
    const char* c_str() const { return p_ ? p_.get() : ""; }
    bool empty() const { return n_ == 0; }

private:
    void wipe() {
        if (p_) explicit_bzero(p_.get(), n_);
        p_.reset();
        n_ = 0;
    }
    std::unique_ptr<char[]> p_;
    size_t n_ = 0;
};

}  // namespace velmor::services
