// How a failed connection attempt to a tunnel server address is judged: its category decides how often
// the address is retried before the connection-error callback fires, and client-fatal failures (refused
// credentials) end a session attempt at once.
#pragma once

#include <string>

#include "client/service/common/error.h"

namespace zelto::j6 {

enum class ErrorCategory : int { kUnknown = 0, kFatal = 1, kTemporary = 2, kAuth = 3 };

// "unknown", "fatal", "temporary", "auth"; any other value "unknown".
const char* ToString(ErrorCategory category);
// Failures after the first that an address may have before the callback: unknown 3, fatal 2,
// temporary 5, auth 0; any other value 3.
int RetryLimit(ErrorCategory category);

// Keyword tests run on the error's text in lower case with its addresses and ports removed, so that an
// address such as [2401:db8::1]:443 or a port 8403 never reads as a status code. An errno in the chain
// decides on its own: ENOENT and ECONNREFUSED fatal (Linux reports a refused connection as ECONNREFUSED,
// so it is fatal here), ECONNRESET, EHOSTUNREACH, ENETUNREACH, EPIPE and ETIMEDOUT temporary, any other
// code unknown. `error` null: unknown.
ErrorCategory ClassifyError(const common::Error* error);

// True when the error or one it wraps carries the HTTP status 401, 402 or 403 of a refused upgrade.
bool IsClientFatalError(const common::Error* error);

// The failure record of one server address.
struct ConnectionError {
  common::Error Err;  // the address's last error
  ErrorCategory Category = ErrorCategory::kUnknown;
  std::string Address;  // host:port
  int Retries = 0;      // failures after the first

  const std::string& Error() const { return Err.Message(); }
  const common::Error& Unwrap() const { return Err; }
  bool ShouldRetry() const;
  void IncrementRetries() { ++Retries; }
};

}  // namespace zelto::j6
