#include "client/service/common/net_errors.h"

namespace zelto::common {

namespace {
constexpr std::string_view kEndOfStream = "EOF";
}

Error EndOfStream() {
  return Error(std::string(kEndOfStream));
}

// A wrapped error is kept as a copy, so identity is the sentinel's text on an error without cause.
bool IsEndOfStream(const Error& error) {
  return error.Message() == kEndOfStream && !error.Cause();
}

Error UnexpectedEndOfStream() {
  return Error("unexpected EOF");
}

Error ClosedPipe() {
  return Error("io: read/write on closed pipe");
}

Error DeadlineExceeded() {
  return Error("i/o timeout").WithTimeout();
}

}  // namespace zelto::common
