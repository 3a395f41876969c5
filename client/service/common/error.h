// Errors are values: a message, an optional cause (the error it wraps) and a few optional attributes
// that callers test for (an HTTP status, an errno, a time-out). Exceptions are kept for broken
// invariants.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelto::common {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // `message` already holds the cause's text (as written by Errorf's %w); `cause` keeps the cause
  // itself testable through the chain.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& Message() const noexcept { return message_; }
  const Error* Cause() const noexcept { return cause_.get(); }

  Error& WithHttpStatus(int status) & {
    http_status_ = status;
    return *this;
  }
  Error&& WithHttpStatus(int status) && {
    http_status_ = status;
    return std::move(*this);
  }
  Error& WithErrno(int err) & {
    errno_ = err;
    return *this;
  }
  Error&& WithErrno(int err) && {
    errno_ = err;
    return std::move(*this);
  }
  Error& WithTimeout() & {
    timeout_ = true;
    return *this;
  }
  Error&& WithTimeout() && {
    timeout_ = true;
    return std::move(*this);
  }

  // Attributes of this error itself; the *InChain forms also look through the causes.
  std::optional<int> HttpStatus() const noexcept { return http_status_; }
  int Errno() const noexcept { return errno_; }
  bool IsTimeout() const noexcept { return timeout_; }

  // True when this error or any of its causes satisfies `predicate`.
  template <class Predicate>
  bool AnyInChain(Predicate&& predicate) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (predicate(*e)) return true;
    }
    return false;
  }
  bool HasErrnoInChain(int err) const {
    return AnyInChain([err](const Error& e) { return e.Errno() == err; });
  }
  bool IsTimeoutInChain() const {
    return AnyInChain([](const Error& e) { return e.IsTimeout(); });
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> http_status_;
  int errno_ = 0;
  bool timeout_ = false;
};

// An error from a failed system call on a path, worded as "open /var/lib/zelto: Permission denied".
Error PathError(std::string_view operation, std::string_view path, int err);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> state_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace zelto::common
