// Result of a core operation: a value, or a failure message that the binding
// turns into the exception its caller specifies.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velmor {

struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Not explicit, so a function returning Result<T> can return a T or a fail(...) as it stands,
    // as with_poison_lock does with its refusal.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // On a failed result std::get throws std::bad_variant_access, so check ok() before reading the
    // value.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // Only meaningful after a failure; on a success std::get throws std::bad_variant_access.
    const std::string& error() const { return std::get<1>(v_).message; }

private:
    std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    // A default-built Status is a success with an empty message; a Failure converts implicitly
    // into a failed one.
    Result() = default;
    Result(Failure f) : ok_(false), msg_(std::move(f.message)) {}
    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { return msg_; }

private:
    bool ok_ = true;
    std::string msg_;
};

using Status = Result<void>;

}  // namespace velmor
