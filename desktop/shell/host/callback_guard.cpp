#include "desktop/shell/host/callback_guard.h"

#include <string>

#include "desktop/shell/host/log.h"

namespace zelto::desktop {

void log_escaped_exception(std::string_view where, std::string_view what) noexcept {
  try {
    log_error(target::kMain, std::string(where) + " failed: " + std::string(what));
  } catch (...) {
    // Nothing is left to tell it with.
  }
}

}  // namespace zelto::desktop
