#include "client/service/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
}  // namespace zelto::common
