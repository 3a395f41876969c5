// Instants written as RFC 3339 text ("2006-01-02T15:04:05.999999999-07:00") in a time zone.
#pragma once

#include <cstdint>
#include <string>

namespace zelto::common {

// The instant `unix_seconds` + `nanos` at the zone offset `offset_seconds` (east of UTC): up to nine fraction
// digits, trailing zeros dropped, "Z" at a zero offset. The text has room for whole minutes of offset only,
// so an offset with seconds (the local mean times of zones before about 1900) is cut to its minutes and the
// clock reading follows it: the text always names exactly the instant given.
std::string FormatRFC3339(std::int64_t unix_seconds, std::int32_t nanos, std::int64_t offset_seconds);

// The machine's zone offset (TZ, /etc/localtime) in force at `unix_seconds`, in seconds east of UTC.
std::int64_t LocalOffsetAt(std::int64_t unix_seconds);

}  // namespace zelto::common
