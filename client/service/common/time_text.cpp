#include "client/service/common/time_text.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "client/service/common/format.h"

namespace zelto::common {

std::string FormatRFC3339(std::int64_t unix_seconds, std::int32_t nanos, std::int64_t offset_seconds) {
  using namespace std::chrono;
  const std::int64_t offset_minutes = offset_seconds / 60;  // toward zero
  const sys_seconds local{seconds(unix_seconds + offset_minutes * 60)};
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(local - day);
  std::string text = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (nanos != 0) {
    std::string fraction = Sprintf("%09d", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  if (offset_minutes == 0) return text + "Z";
  const std::int64_t magnitude = std::llabs(offset_minutes);
  return text + Sprintf("%s%02d:%02d", offset_minutes < 0 ? "-" : "+", magnitude / 60, magnitude % 60);
}

std::int64_t LocalOffsetAt(std::int64_t unix_seconds) {
  const auto whole = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&whole, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

}  // namespace zelto::common
