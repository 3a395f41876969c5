#include "client/service/common/async/asio_errors.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>

#include "client/service/common/net_errors.h"

namespace zelto::common {
namespace {

namespace asio_error = boost::asio::error;

TEST(ErrorFromAsio, KindsAndErrnosAsCallersTestThem) {
  struct Case {
    const char* name;
    Error error;
    const char* message;
    ErrorKind kind;
    int err;
  };
  const Case cases[] = {
      {"end", ErrorFromAsio(asio_error::eof), "EOF", ErrorKind::kEndOfStream, 0},
      {"deadline", ErrorFromAsio(asio_error::operation_aborted, true), "i/o timeout", ErrorKind::kTimeout, 0},
      {"refused", ErrorFromAsio(asio_error::connection_refused), "Connection refused", ErrorKind::kOther,
       ECONNREFUSED},
      {"named refused", ErrorFromAsio("connect", asio_error::connection_refused),
       "connect: Connection refused", ErrorKind::kOther, ECONNREFUSED},
      // Asio's own and the resolver's codes are no errnos (eof is 2, host_not_found 1).
      {"named end", ErrorFromAsio("recv", asio_error::eof), "recv: End of file", ErrorKind::kOther, 0},
      {"lookup", ErrorFromAsio("lookup tunnel.test", asio_error::host_not_found),
       "lookup tunnel.test: Host not found (authoritative)", ErrorKind::kOther, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Message(), c.message) << c.name;
    EXPECT_EQ(c.error.Kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.Errno(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace zelto::common
