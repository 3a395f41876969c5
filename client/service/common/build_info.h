// What the build was made from: fixed when the program is built (see cmake/Settings.cmake). The time and the
// commit are the service executables' stamp (zelto_build_stamp); other programs read "unknown".
#pragma once

#include <string_view>

namespace zelto::common {

// The version text, such as "0.3.18"; "dev" marks a development build.
std::string_view BuildVersion();
// Date and time of the build's source (SOURCE_DATE_EPOCH, else the last commit; never the clock of the
// build), joined by an underscore, as "2026-01-15_07:10:55" (UTC).
std::string_view BuildTime();
// The commit, hexadecimal; "unknown" when the build has none.
std::string_view BuildCommit();

inline bool IsDevelopmentBuild() {
  return BuildVersion() == "dev";
}

}  // namespace zelto::common
