#include "client/service/core/rule/updater_clock.h"

#include <cstdlib>
#include <ctime>

#include "client/service/common/format.h"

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
    const std::time_t t = std::chrono::system_clock::to_time_t(floor<seconds>(instant));
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return seconds(0);
    return seconds(local.tm_gmtoff);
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

std::string FormatOffset(seconds offset) {
  if (offset == seconds(0)) return "Z";
  const auto total = offset.count();
  const auto magnitude = std::llabs(total);
  return common::Sprintf("%s%02d:%02d", total < 0 ? "-" : "+", magnitude / 3600, magnitude % 3600 / 60);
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
  const SysTime local = time.instant + time.offset;
  const auto day = floor<days>(local);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<nanoseconds> clock(local - day);
  std::string text = common::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(date.year()),
                                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto fraction = clock.subseconds().count(); fraction != 0) {
    std::string digits = common::Sprintf("%09d", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  return text + FormatOffset(time.offset);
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
