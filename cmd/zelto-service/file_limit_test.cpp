#include "cmd/zelto-service/file_limit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelto::cmd {
namespace {

rlimit Current() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  return files;
}

// Started with a low soft limit (systemd's 1,024, here whatever is below the hard one), the service takes the
// whole hard limit; started with both equal, nothing changes.
TEST(FileLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
  const rlimit start = Current();
  ASSERT_GT(start.rlim_max, 64u);
  const rlimit lowered{std::min<rlim_t>(64, start.rlim_max), start.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  const auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.error().Message();
  EXPECT_EQ(raised->before.soft, 64u);
  EXPECT_EQ(raised->after.soft, start.rlim_max);
  EXPECT_EQ(raised->after.hard, start.rlim_max);
  EXPECT_EQ(Current().rlim_cur, start.rlim_max);

  const auto again = RaiseOpenFileLimit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->before.soft, again->after.soft);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
}

}  // namespace
}  // namespace zelto::cmd
