/*
 * Checks that uptime is rounded to whole seconds and written as hours, minutes and seconds, and
 * that timestamps carry the offset of the zone named by TZ.
 */
#include "client/service/core/control/http/metrics.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "tests/support/test_support.h"

namespace zelto::control {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, UptimeIsRoundedToWholeSeconds) {
  const std::vector<std::pair<std::chrono::nanoseconds, const char*>> cases = {
      {0s, "0s"},        {499ms, "0s"},          {1500ms, "2s"},      {60s, "1m0s"},
      {3605s, "1h0m5s"}, {3599'600ms, "1h0m0s"}, {90061s, "25h1m1s"},
  };
  // 3599.6 s rounds up to 3600 s, so it reads 1h0m0s rather than 59m59s.
  for (const auto& [uptime, expected] : cases) EXPECT_EQ(FormatUptime(uptime), expected);
}

TEST(Metrics, TimestampCarriesTheLocalOffset) {
  const auto when = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"UTC0", "2023-11-14T22:13:20Z"},
      {"CST-8", "2023-11-15T06:13:20+08:00"},
      {"NST+3:30", "2023-11-14T18:43:20-03:30"},
  };
  // tzset is called after each TZ change so the C library re-reads the zone. It is called again
  // after the loop, once the scoped variable has restored TZ, so later tests see the original
  // zone.
  for (const auto& [zone, expected] : cases) {
    zelto::testing::ScopedEnv tz("TZ", zone);
    ::tzset();
    EXPECT_EQ(FormatLocalTimestamp(when), expected) << zone;
  }
  ::tzset();
}

}  // namespace
}  // namespace zelto::control
