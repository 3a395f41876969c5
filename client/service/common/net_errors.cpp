#include "client/service/common/net_errors.h"

namespace zelto::common {

Error EndOfStream() {
  return Error("EOF", ErrorKind::kEndOfStream);
}

bool IsEndOfStream(const Error& error) {
  return error.Is(ErrorKind::kEndOfStream);
}

Error UnexpectedEndOfStream() {
  return Error("unexpected EOF");
}

Error ClosedPipe() {
  return Error("io: read/write on closed pipe", ErrorKind::kClosed);
}

bool IsClosedOrEnded(const Error& error) {
  return error.Is(ErrorKind::kEndOfStream) || error.Is(ErrorKind::kClosed);
}

Error DeadlineExceeded() {
  return Error("i/o timeout", ErrorKind::kTimeout);
}

Error ContextDeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kTimeout);
}

}  // namespace zelto::common
