#include "client/service/common/time_text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zelto::common {
namespace {

std::int64_t UnixSeconds(std::chrono::year_month_day date, std::chrono::seconds time_of_day) {
  return (std::chrono::sys_days(date) + time_of_day).time_since_epoch().count();
}

TEST(TimeTextTest, WritesTheInstantAtTheOffset) {
  using namespace std::chrono;
  const std::int64_t noon = UnixSeconds(2026y / January / 15, hours(12));
  const std::int64_t early = UnixSeconds(1019y / May / 4, hours(18) + minutes(40));
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::int64_t offset;
    const char* text;
  };
  const Case cases[] = {
      {noon, 0, 0, "2026-01-15T12:00:00Z"},
      {noon, 500'000'000, 8 * 3600, "2026-01-15T20:00:00.5+08:00"},
      {noon, 123'456'789, -5 * 3600, "2026-01-15T07:00:00.123456789-05:00"},
      {noon, 0, 5 * 3600 + 30 * 60, "2026-01-15T17:30:00+05:30"},
      // Local mean times have seconds in their offset (Kolkata +5:53:28, Monrovia -0:44:30): the offset is
      // written in whole minutes and the clock reading follows it, so the text names the same instant.
      {early, 0, 5 * 3600 + 53 * 60 + 28, "1019-05-05T00:33:00+05:53"},
      {early, 0, -(44 * 60 + 30), "1019-05-04T17:56:00-00:44"},
      {early, 0, 30, "1019-05-04T18:40:00Z"},
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {UnixSeconds(1y / January / 1, seconds(0)), 0, 0, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC3339(c.seconds, c.nanos, c.offset), c.text) << c.text;
}

}  // namespace
}  // namespace zelto::common
