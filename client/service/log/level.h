// The names and numbers of the log levels, and how a level number becomes a core's minimum.
#pragma once

#include <string_view>

#include "client/service/log/log.h"

namespace zelto::log {

// The level a text names, compared without regard to case; any other text gives Info.
Level ParseLevel(std::string_view text);

// The upper-case name of a level number ("TRACE" ... "ERROR"); numbers without a name read as "INFO".
std::string_view LevelName(int number);

// The level a record is filed under: Trace records are written as debug ones.
Level WrittenLevel(Level level);

// The lower-case name that appears in a record's "level" key.
std::string_view WrittenLevelName(Level level);

// The minimum level of a core built for a level number: debug for 0 and 1, warn for 3, error for 4,
// info for anything else.
Level CoreMinimumFor(int number);

}  // namespace zelto::log
