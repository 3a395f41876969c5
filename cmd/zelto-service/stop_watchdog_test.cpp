#include "cmd/zelto-service/stop_watchdog.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelto::cmd {
namespace {

using namespace std::chrono_literals;

TEST(StopWatchdogTest, AStopThatFinishesInTimeLeavesTheProcessRunning) {
  { StopWatchdog watchdog(10s); }
  SUCCEED();
}

TEST(StopWatchdogDeathTest, AHungStopEndsTheProcess) {
  EXPECT_EXIT(
      {
        std::jthread hung_module([](std::stop_token stop) {
          while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
        });
        StopWatchdog watchdog(50ms);
        std::this_thread::sleep_for(10s);
      },
      testing::ExitedWithCode(StopWatchdog::kHungStopExitCode), "");
}

TEST(StopWatchdogTest, OtherThreadNamesLeavesTheCallerOut) {
  std::jthread named([](std::stop_token stop) {
    pthread_setname_np(pthread_self(), "named-helper");
    while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(OtherThreadNames().find("named-helper"), std::string::npos);
}

}  // namespace
}  // namespace zelto::cmd
