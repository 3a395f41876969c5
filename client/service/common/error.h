// Errors are values: a message, an optional cause (the error it wraps) and a few optional attributes
// that callers test for (a kind, an HTTP status, an errno). Callers test the kind, never the text: texts
// are for people and logs. Exceptions are kept for broken invariants.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelto::common {

// What a caller may react to. Only kinds that some caller tests exist; everything else is kOther.
enum class ErrorKind {
  kOther,
  kTimeout,      // a deadline passed
  kEndOfStream,  // the far end finished the stream (Go's io.EOF itself, not an error wrapping it)
  kClosed,       // a pipe, connection or server was used after it was closed
  kUnavailable,  // no usable dialer is left here: another server has to be asked
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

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
  Error& WithKind(ErrorKind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& WithKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  Error& WithTimeout() & { return WithKind(ErrorKind::kTimeout); }
  Error&& WithTimeout() && { return std::move(*this).WithKind(ErrorKind::kTimeout); }

  // Attributes of this error itself; the *InChain forms also look through the causes.
  std::optional<int> HttpStatus() const noexcept { return http_status_; }
  int Errno() const noexcept { return errno_; }
  ErrorKind Kind() const noexcept { return kind_; }
  bool Is(ErrorKind kind) const noexcept { return kind_ == kind; }
  bool IsTimeout() const noexcept { return Is(ErrorKind::kTimeout); }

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
  bool IsInChain(ErrorKind kind) const {
    return AnyInChain([kind](const Error& e) { return e.Is(kind); });
  }
  bool IsTimeoutInChain() const { return IsInChain(ErrorKind::kTimeout); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> http_status_;
  ErrorKind kind_ = ErrorKind::kOther;
  int errno_ = 0;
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
