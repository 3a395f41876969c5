// For the debug tests, which ctest runs once plain and once with tcmalloc preloaded.
#pragma once

#include <cstdlib>
#include <string_view>

namespace zelto::debug {

inline bool TcmallocPreloadedByTheTestRun() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::string_view(preload).find("libtcmalloc") != std::string_view::npos;
}

}  // namespace zelto::debug
