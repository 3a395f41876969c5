// The two time texts of the log: the record time in the fixed zone UTC+8, and the UTC time in the
// names of rotated files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::log {

// 2025-01-15T07:30:00.500+08:00 for 23:30:00.5 UTC the day before (milliseconds truncated).
std::string FormatRecordTime(std::chrono::system_clock::time_point time);

// 2025-01-15T07-30-00.123 in UTC: no ":" so that it can be part of a file name.
std::string FormatBackupTime(std::chrono::system_clock::time_point time);
// The time FormatBackupTime wrote; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> ParseBackupTime(std::string_view text);

}  // namespace zelto::log
