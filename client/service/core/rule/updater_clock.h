// Time for the rule updater and the rule actions: the local clock (injectable), points in time shown in a
// UTC offset, and their stored text form, RFC 3339 with the fraction's trailing zeros dropped:
//
//   "2024-05-01T06:41:12.5+08:00", "2024-05-01T06:41:12Z", and "0001-01-01T00:00:00Z" for the zero time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::rule {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time as it is shown in one UTC offset. Default-made, it is the zero time (year 1, 1 January,
// 00:00:00 UTC), which lies outside the range of SysTime and therefore is a state of its own.
struct ZonedTime {
  bool zero = true;
  SysTime instant{};
  std::chrono::seconds offset{0};

  static ZonedTime At(SysTime instant, std::chrono::seconds offset) { return {false, instant, offset}; }
  // The calendar day in the time's own offset.
  std::chrono::year_month_day LocalDate() const;
  // Minutes since local midnight.
  std::chrono::minutes LocalTimeOfDay() const;
};

// The machine's clock and time zone.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  // The local zone's offset from UTC at `instant`.
  virtual std::chrono::seconds OffsetAt(SysTime instant) const = 0;

  ZonedTime LocalNow() const;
  // `date` at `time_of_day` on the local wall clock.
  ZonedTime LocalAt(std::chrono::year_month_day date, std::chrono::minutes time_of_day) const;
};

// The real clock with the time zone of the process (TZ, /etc/localtime).
const Clock& SystemClock();

std::string FormatStoredTime(const ZonedTime& time);
// Reads the text FormatStoredTime writes (any fraction of up to nine digits, "Z" or "+hh:mm"/"-hh:mm").
common::Result<ZonedTime> ParseStoredTime(std::string_view text);

}  // namespace zelto::rule
