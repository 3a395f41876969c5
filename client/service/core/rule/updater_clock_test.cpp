#include "client/service/core/rule/updater_clock.h"

#include <gtest/gtest.h>

#include "client/service/core/rule/testing/updater_fixture.h"

namespace zelto::rule {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(StoredTime, TextRoundTrip) {
  struct Case {
    const char* text;
    std::int64_t unix_nanos;
    std::int64_t offset_seconds;
  };
  const Case cases[] = {
      {"2024-05-01T06:41:12Z", 1714545672'000000000, 0},
      {"2024-05-01T06:41:12.5+08:00", 1714516872'500000000, 8 * 3600},
      {"2024-05-01T06:41:12.000000001-05:30", 1714565472'000000001, -(5 * 3600 + 1800)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseStoredTime(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->instant.time_since_epoch().count(), c.unix_nanos);
    EXPECT_EQ(parsed->offset.count(), c.offset_seconds);
    EXPECT_EQ(FormatStoredTime(*parsed), c.text);
  }
}

TEST(StoredTime, ZeroTimeAndRefusedTexts) {
  EXPECT_EQ(FormatStoredTime(ZonedTime{}), "0001-01-01T00:00:00Z");
  auto zero = ParseStoredTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->zero);
  for (const char* text : {"", "2024-05-01 06:41:12Z", "2024-05-01T06:41:12", "2024-02-30T00:00:00Z",
                           "2024-05-01T06:41:12.Z", "2024-05-01T06:41:12+0800", "0001-01-01T00:00:01Z"}) {
    EXPECT_FALSE(ParseStoredTime(text).ok()) << text;
  }
}

TEST(StoredTime, LocalDateIsTheDateInTheStoredOffset) {
  auto stored = ParseStoredTime("2024-05-01T23:30:00Z");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->LocalDate(), std::chrono::year(2024) / 5 / 1);
  const ZonedTime shown_in_china = ZonedTime::At(stored->instant, hours(8));
  EXPECT_EQ(shown_in_china.LocalDate(), std::chrono::year(2024) / 5 / 2);
  EXPECT_EQ(shown_in_china.LocalTimeOfDay(), hours(7) + minutes(30));
}

TEST(Clock, LocalAtUsesTheWallClock) {
  const test::FakeClock clock("2024-05-01T12:00:00", -hours(5));
  const ZonedTime at = clock.LocalAt(std::chrono::year(2024) / 5 / 2, hours(6) + minutes(40));
  EXPECT_EQ(FormatStoredTime(at), "2024-05-02T06:40:00-05:00");
}

}  // namespace
}  // namespace zelto::rule
