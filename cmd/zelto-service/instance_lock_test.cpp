#include "cmd/zelto-service/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace zelto::cmd {
namespace {

// The first run takes the lock (making the data folder) and names itself in the file; a second one is
// refused with the holder's pid, and once the first has gone the lock is free again.
TEST(InstanceLockTest, OneHolderAtATimeNamedByItsPid) {
  testing::ScopedTempDir dir;
  const auto file = dir.path() / "zelto" / "service.lock";
  const std::string pid = std::to_string(::getpid());
  {
    auto first = AcquireInstanceLock(file);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(testing::ReadFileBytes(file), pid + "\n");

    auto second = AcquireInstanceLock(file);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Message(), "another zelto-service is running (pid " + pid + ")");
    EXPECT_EQ(testing::ReadFileBytes(file), pid + "\n") << "the refused run leaves the file alone";
  }
  EXPECT_TRUE(AcquireInstanceLock(file).ok());
}

// A holder that has not written its pid yet (or wrote something else) is still a holder.
TEST(InstanceLockTest, HolderWithoutAPidIsStillRefused) {
  testing::ScopedTempDir dir;
  const auto file = dir.path() / "service.lock";
  testing::WriteFileBytes(file, "");
  const int holder = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  auto refused = AcquireInstanceLock(file);
  ::close(holder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "another zelto-service is running (pid unknown)");
}

}  // namespace
}  // namespace zelto::cmd
