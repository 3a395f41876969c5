// The stack's logger follows the service's level as it stands at each start.
#include "client/service/core/network/tun/stack/tun_capture.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace zelto::tun {
namespace {

TEST(TunCaptureTest, StackLoggerMinimumFollowsTheServiceLevel) {
  const testing::ScopedTempDir dir;
  struct Case {
    const char* service;
    log::Level lowest_written;
    log::Level highest_dropped;
  };
  // Each case names the lowest level the stack must write and the highest it must drop. For
  // example, a service at INFO means the stack drops Info and writes Warn.
  const Case cases[] = {{"TRACE", log::Level::Info, log::Level::Debug},
                        {"DEBUG", log::Level::Info, log::Level::Debug},
                        {"INFO", log::Level::Warn, log::Level::Info},
                        {"WARN", log::Level::Warn, log::Level::Info},
                        {"ERROR", log::Level::Error, log::Level::Warn}};
  for (const auto& c : cases) {
    // Re-points the service log at the temporary directory with this case's level; each
    // configureStackLogLevel call reads the level anew.
    log::Set((dir.path() / "service.log").string(), c.service);
    const auto logger = configureStackLogLevel();
    ASSERT_TRUE(logger) << c.service;
    EXPECT_TRUE(logger->Enabled(c.lowest_written)) << c.service;
    EXPECT_FALSE(logger->Enabled(c.highest_dropped)) << c.service;
  }
}

}  // namespace
}  // namespace zelto::tun
