#include "client/service/core/j6/connection_error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <optional>
#include <vector>

#include "client/service/common/format.h"
#include "client/service/core/j6/net_error.h"

namespace zelto::j6 {
namespace {

using common::Error;
using common::Errorf;

Error WithErrno(const char* text, int code) {
  return Error(text).WithErrno(code);
}
Error Refused(int status) {
  return Error("websocket: bad handshake").WithHttpStatus(status);
}

TEST(ConnectionErrorTest, ClassifyError) {
  struct Case {
    const char* name;
    std::optional<Error> error;
    ErrorCategory want;
  };
  const std::vector<Case> cases = {
      {"no error", std::nullopt, ErrorCategory::kUnknown},
      // Texts.
      {"unknown authority",
       Error("tls: failed to verify certificate: x509: certificate signed by unknown authority"),
       ErrorCategory::kFatal},
      {"403 Forbidden in the text", Error("websocket: bad handshake: 403 Forbidden"), ErrorCategory::kAuth},
      {"payment required", Error("server says: Payment Required"), ErrorCategory::kAuth},
      {"dial ran out of time", Error("dial tcp 192.0.2.1:443: i/o timeout"), ErrorCategory::kTemporary},
      {"refused upgrade without status words", Refused(500), ErrorCategory::kUnknown},
      {"no route to host as text", Error("dial tcp 192.0.2.1:443: connect: no route to host"),
       ErrorCategory::kFatal},
      {"fatal list before temporary list", Error("lookup tunnel.test: no such host (i/o timeout)"),
       ErrorCategory::kFatal},
      {"end of stream", Error("unexpected EOF"), ErrorCategory::kTemporary},
      {"nothing matches", Error("something odd"), ErrorCategory::kUnknown},
      // An errno decides alone, even against the text.
      {"ECONNREFUSED", WithErrno("connect: connection refused", ECONNREFUSED), ErrorCategory::kFatal},
      {"ENOENT", WithErrno("open: no such file", ENOENT), ErrorCategory::kFatal},
      {"ECONNRESET", WithErrno("read: connection reset by peer", ECONNRESET), ErrorCategory::kTemporary},
      {"EHOSTUNREACH beats its text", WithErrno("connect: no route to host", EHOSTUNREACH),
       ErrorCategory::kTemporary},
      {"ENETUNREACH", WithErrno("connect: network is unreachable", ENETUNREACH), ErrorCategory::kTemporary},
      {"EPIPE", WithErrno("write: broken pipe", EPIPE), ErrorCategory::kTemporary},
      {"ETIMEDOUT", WithErrno("connect: connection timed out", ETIMEDOUT), ErrorCategory::kTemporary},
      {"another errno beats a timeout text", WithErrno("i/o timeout", EACCES), ErrorCategory::kUnknown},
      {"Winsock refused", WithErrno("connectex: No connection could be made", 10061),
       ErrorCategory::kUnknown},
      {"wrapped errno", Errorf("tcp dial to %s failed: %w", "192.0.2.1:443", WithErrno("reset", ECONNRESET)),
       ErrorCategory::kTemporary},
      {"keywords before errno", Errorf("x509: bad: %w", WithErrno("reset", ECONNRESET)),
       ErrorCategory::kFatal},
      // Addresses and ports are not status codes.
      {"IPv6 server in 2401::/16", Error("dial tcp [2401:db8::1]:443: connect: connection refused"),
       ErrorCategory::kFatal},
      {"bare IPv6 in 2403::/16", Error("no reply from 2403:db8::7"), ErrorCategory::kUnknown},
      {"port 8403", Error("dial tcp 192.0.2.1:8403: i/o timeout"), ErrorCategory::kTemporary},
      {"host name with port 8403", Error("tcp dial to tunnel.test:8403 failed: EOF"),
       ErrorCategory::kTemporary},
      {"both ends of a read",
       Error("read tcp 198.51.100.7:40401->[2402:db8::1]:8402: read: connection reset by peer"),
       ErrorCategory::kTemporary},
      {"URL naming port 8401", Error("Get \"https://tunnel.test:8401/j6v3\": EOF"),
       ErrorCategory::kTemporary},
      {"host name holding 401", Error("lookup x401.tunnel.test: no such host"), ErrorCategory::kFatal},
      {"status after an address", Error("tunnel.test:8443: 401 Unauthorized"), ErrorCategory::kAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(ToString(ClassifyError(c.error ? &*c.error : nullptr)), ToString(c.want));
  }
}

TEST(ConnectionErrorTest, ClientFatalComesOnlyFromTheCarriedStatus) {
  struct Case {
    const char* name;
    std::optional<Error> error;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no error", std::nullopt, false},
      {"403 wrapped", Errorf("websocket upgrade failed: %w", Refused(403)), true},
      {"401", Refused(401), true},
      {"402", Refused(402), true},
      {"500 wrapped", Errorf("websocket upgrade failed: %w", Refused(500)), false},
      {"403 only in the text", Error("websocket: bad handshake: 403 Forbidden"), false},
      {"server in 2401::/16", Error("dial tcp [2401:db8::1]:443: connect: connection refused"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsClientFatalError(c.error ? &*c.error : nullptr), c.want);
  }
}

TEST(ConnectionErrorTest, CategoriesRetryLimitsAndTheRecord) {
  struct Case {
    ErrorCategory category;
    const char* text;
    int limit;
  };
  const std::vector<Case> cases = {{ErrorCategory::kUnknown, "unknown", 3},
                                   {ErrorCategory::kFatal, "fatal", 2},
                                   {ErrorCategory::kTemporary, "temporary", 5},
                                   {ErrorCategory::kAuth, "auth", 0},
                                   {static_cast<ErrorCategory>(9), "unknown", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(ToString(c.category), c.text);
    EXPECT_EQ(RetryLimit(c.category), c.limit);
    // The callback fires at the (limit + 1)th consecutive failure: ShouldRetry turns false there.
    ConnectionError record{Error("x"), c.category, "192.0.2.1:443", 0};
    int failures = 1;
    while (record.ShouldRetry() && failures < 10) {
      record.IncrementRetries();
      ++failures;
    }
    EXPECT_EQ(failures, c.limit + 1);
  }

  const Error cause =
      Errorf("tcp dial to %s failed: %w", "192.0.2.1:443", WithErrno("refused", ECONNREFUSED));
  const ConnectionError record{cause, ClassifyError(&cause), "192.0.2.1:443", 0};
  EXPECT_EQ(record.Error(), "tcp dial to 192.0.2.1:443 failed: refused");
  EXPECT_TRUE(record.Unwrap().HasErrnoInChain(ECONNREFUSED));
}

TEST(ConnectionErrorTest, AsioFailuresBecomeClassifiableErrors) {
  namespace error = boost::asio::error;
  const Error deadline = ErrorFromAsio(error::operation_aborted, /*deadline_passed=*/true);
  EXPECT_TRUE(deadline.IsTimeout());
  EXPECT_NE(deadline.Message().find("timeout"), std::string::npos);
  EXPECT_EQ(ClassifyError(&deadline), ErrorCategory::kTemporary);

  const Error cancelled = ErrorFromAsio(error::operation_aborted);
  EXPECT_FALSE(cancelled.IsTimeoutInChain());

  const Error refused = ErrorFromAsio(error::connection_refused);
  EXPECT_EQ(refused.Errno(), ECONNREFUSED);
  EXPECT_EQ(ClassifyError(&refused), ErrorCategory::kFatal);

  const Error end = ErrorFromAsio(error::eof);
  EXPECT_TRUE(IsEndOfStream(end));
  EXPECT_EQ(ClassifyError(&end), ErrorCategory::kTemporary);
}

}  // namespace
}  // namespace zelto::j6
