#include "client/service/log/time_format.h"

#include <array>
#include <cstdio>

namespace zelto::log {
namespace {

using std::chrono::system_clock;

constexpr std::chrono::hours kRecordZoneOffset{8};
constexpr std::string_view kBackupTimePattern = "0000-00-00T00-00-00.000";  // 0: a digit

// The calendar date and clock time of `time` read as UTC, with `separator` between hours, minutes and
// seconds and `suffix` at the end.
std::string FormatCivil(system_clock::time_point time, char separator, const char* suffix) {
  using namespace std::chrono;
  const auto at = floor<milliseconds>(time);
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  std::array<char, 48> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d%c%02d%c%02d.%03d%s",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()), separator,
                static_cast<int>(clock.minutes().count()), separator,
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()),
                suffix);
  return text.data();
}

int Digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

std::string FormatRecordTime(system_clock::time_point time) {
  return FormatCivil(time + kRecordZoneOffset, ':', "+08:00");
}

std::string FormatBackupTime(system_clock::time_point time) {
  return FormatCivil(time, '-', "");
}

std::optional<system_clock::time_point> ParseBackupTime(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != kBackupTimePattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kBackupTimePattern[i] == '0' ? !digit : text[i] != kBackupTimePattern[i]) return std::nullopt;
  }
  const year_month_day date{year{Digits(text, 0, 4)}, month{static_cast<unsigned>(Digits(text, 5, 2))},
                            day{static_cast<unsigned>(Digits(text, 8, 2))}};
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{Digits(text, 20, 3)};
}

}  // namespace zelto::log
