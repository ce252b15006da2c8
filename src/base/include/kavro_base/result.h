// Failures as values: Result<T> holds a value or an Error (a text plus an
// optional chain of causes). No exception crosses a module boundary.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kavro_base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose cause is another error; `chain()` shows both.
  static Error with_cause(std::string message, Error cause) {
    Error e(std::move(message));
    e.causes_.reserve(1 + cause.causes_.size());
    e.causes_.push_back(std::move(cause.message_));
    for (auto& c : cause.causes_) e.causes_.push_back(std::move(c));
    return e;
  }

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) && { return with_cause(std::move(outer), std::move(*this)); }

  const std::string& message() const { return message_; }
  // The causes, outermost first (not including message()).
  const std::vector<std::string>& causes() const { return causes_; }

  // The message followed by every cause, joined by ": ".
  std::string chain() const {
    std::string out = message_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using ValueType = T;

  Result(const T& v) : data_(std::in_place_index<0>, v) {}
  Result(T&& v) : data_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& v)
      : data_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Error e) : data_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T release_value() { return std::get<0>(std::move(data_)); }
  T value_or(T fallback) const& { return ok() ? std::get<0>(data_) : std::move(fallback); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }
  Error release_error() { return std::get<1>(std::move(data_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using ValueType = void;
  Result() = default;
  Result(Error e) : error_(std::move(e)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  void release_value() {}
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  Error release_error() { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

// The system's text for an errno value, with its number:
// "No such file or directory (os error 2)".
std::string os_error_text(int error);

// Shorthand for `Error(text)` at return sites: `return fail("读取失败：{}")`.
inline Error fail(std::string message) {
  return Error(std::move(message));
}

}  // namespace kavro_base

// Evaluates a Result; on failure returns its error from the enclosing
// function, otherwise yields the value (a GNU statement expression).
#define TRY(expr)                               \
  ({                                            \
    auto _kavro_try_result = (expr);            \
    if (!_kavro_try_result.ok()) [[unlikely]]   \
      return _kavro_try_result.release_error(); \
    _kavro_try_result.release_value();          \
  })

// The same inside a coroutine.
#define CO_TRY(expr)                               \
  ({                                               \
    auto _kavro_try_result = (expr);               \
    if (!_kavro_try_result.ok()) [[unlikely]]      \
      co_return _kavro_try_result.release_error(); \
    _kavro_try_result.release_value();             \
  })

// For what cannot fail: aborts with the error text if it does.
#define MUST(expr)                                                                  \
  ({                                                                                \
    auto _kavro_must_result = (expr);                                               \
    if (!_kavro_must_result.ok()) [[unlikely]]                                      \
      ::kavro_base::detail::must_failed(#expr, _kavro_must_result.error().chain()); \
    _kavro_must_result.release_value();                                             \
  })

namespace kavro_base::detail {
[[noreturn]] void must_failed(const char* expr, const std::string& error);
}
