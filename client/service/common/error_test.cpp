#include "client/service/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "client/service/common/format.h"
#include "client/service/common/net_errors.h"

namespace zelto::common {
namespace {

TEST(Result, CarriesValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("no value");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "no value");

  Status fine;
  Status failed = Error("boom").WithTimeout().WithHttpStatus(504);
  EXPECT_TRUE(fine.ok());
  EXPECT_TRUE(failed.error().IsTimeout());
  EXPECT_EQ(failed.error().HttpStatus(), 504);
}

TEST(PathError, NamesOperationPathAndSystemText) {
  const Error e = PathError("open", "/var/lib/zelto/x", ENOENT);
  EXPECT_EQ(e.Message(), "open /var/lib/zelto/x: No such file or directory");
  EXPECT_EQ(e.Errno(), ENOENT);
}

// Callers test kinds: the sentinels carry theirs, a wrapped sentinel is another error whose chain still
// holds the kind, and a text that reads like a sentinel is not one.
TEST(ErrorKind, SentinelsCarryTheirKindAndTextsDoNot) {
  struct Case {
    const char* name;
    Error error;
    const char* message;
    ErrorKind kind;
    bool ended_or_closed;
  };
  const Case cases[] = {
      {"end of stream", EndOfStream(), "EOF", ErrorKind::kEndOfStream, true},
      {"closed pipe", ClosedPipe(), "io: read/write on closed pipe", ErrorKind::kClosed, true},
      {"i/o deadline", DeadlineExceeded(), "i/o timeout", ErrorKind::kTimeout, false},
      {"whole deadline", ContextDeadlineExceeded(), "context deadline exceeded", ErrorKind::kTimeout, false},
      {"cut short", UnexpectedEndOfStream(), "unexpected EOF", ErrorKind::kOther, false},
      {"wrapped end", Errorf("read: %w", EndOfStream()), "read: EOF", ErrorKind::kOther, false},
      {"lookalike end", Error("EOF"), "EOF", ErrorKind::kOther, false},
      {"lookalike close", Error("use of closed network connection"), "use of closed network connection",
       ErrorKind::kOther, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.Message(), c.message) << c.name;
    EXPECT_EQ(c.error.Kind(), c.kind) << c.name;
    EXPECT_EQ(IsEndOfStream(c.error), c.kind == ErrorKind::kEndOfStream) << c.name;
    EXPECT_EQ(IsClosedOrEnded(c.error), c.ended_or_closed) << c.name;
    EXPECT_EQ(c.error.IsTimeout(), c.kind == ErrorKind::kTimeout) << c.name;
  }
  const Error wrapped = Errorf("outer: %w", Errorf("inner: %w", ClosedPipe()));
  EXPECT_TRUE(wrapped.IsInChain(ErrorKind::kClosed));
  EXPECT_FALSE(wrapped.IsInChain(ErrorKind::kTimeout));
}

}  // namespace
}  // namespace zelto::common
