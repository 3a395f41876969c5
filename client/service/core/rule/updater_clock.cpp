#include "client/service/core/rule/updater_clock.h"

#include <cstdlib>
#include <ctime>

#include "client/service/common/format.h"
#include "client/service/common/time_text.h"

namespace zelto::rule {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";
// Nanosecond time points cover the years 1678 to 2261; stored times outside them cannot be real.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

class LocalSystemClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  seconds OffsetAt(SysTime instant) const override {
    return seconds(common::LocalOffsetAt(floor<seconds>(instant).time_since_epoch().count()));
  }
};

// Reads exactly `count` decimal digits at `pos`.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::chrono::year_month_day ZonedTime::LocalDate() const {
  if (zero) return std::chrono::year(1) / 1 / 1;
  return std::chrono::year_month_day(floor<days>(instant + offset));
}

minutes ZonedTime::LocalTimeOfDay() const {
  if (zero) return minutes(0);
  const SysTime local = instant + offset;
  return floor<minutes>(local - floor<days>(local));
}

ZonedTime Clock::LocalNow() const {
  const SysTime now = Now();
  return ZonedTime::At(now, OffsetAt(now));
}

ZonedTime Clock::LocalAt(std::chrono::year_month_day date, minutes time_of_day) const {
  const SysTime wall = std::chrono::sys_days(date) + time_of_day;
  // The offset in force at that moment; asked twice so a day on which the offset changes lands right.
  SysTime instant = wall - OffsetAt(wall);
  instant = wall - OffsetAt(instant);
  return ZonedTime::At(instant, OffsetAt(instant));
}

const Clock& SystemClock() {
  static const LocalSystemClock clock;
  return clock;
}

std::string FormatStoredTime(const ZonedTime& time) {
  if (time.zero) return kZeroTimeText;
  const auto whole = floor<seconds>(time.instant);
  return common::FormatRFC3339(whole.time_since_epoch().count(),
                               static_cast<std::int32_t>(nanoseconds(time.instant - whole).count()),
                               time.offset.count());
}

common::Result<ZonedTime> ParseStoredTime(std::string_view text) {
  const common::Error invalid = common::Errorf("invalid time: %q", text);
  if (text == kZeroTimeText) return ZonedTime{};
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, second)) {
    return invalid;
  }
  nanoseconds fraction(0);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    long long value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 9) {
      value = value * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return invalid;
    for (std::size_t i = digits; i < 9; ++i) value *= 10;
    fraction = nanoseconds(value);
  }
  seconds offset(0);
  if (Expect(text, pos, 'Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos++] == '-';
    int offset_hours = 0, offset_minutes = 0;
    if (!ReadDigits(text, pos, 2, offset_hours) || !Expect(text, pos, ':') ||
        !ReadDigits(text, pos, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return invalid;
    }
    offset = seconds(offset_hours * 3600 + offset_minutes * 60);
    if (negative) offset = -offset;
  } else {
    return invalid;
  }
  if (pos != text.size()) return invalid;

  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid;
  if (year < kFirstYear || year > kLastYear) return invalid;
  const SysTime wall =
      std::chrono::sys_days(date) + std::chrono::hours(hour) + minutes(minute) + seconds(second) + fraction;
  return ZonedTime::At(wall - offset, offset);
}

}  // namespace zelto::rule
