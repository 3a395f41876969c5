// The test build of the installer (never installed): ZELTO_DESKTOP_UPDATER_PUBKEY replaces the built-in key,
// so a test can sign packages with a key of its own, as the desktop program's test build does.
#include <cstdlib>

#include "desktop/installer/updater_key.h"
#include "desktop/shell/host/desktop_settings.h"

namespace zelto::installer {

std::string UpdaterPublicKey() {
  const char* key = std::getenv("ZELTO_DESKTOP_UPDATER_PUBKEY");
  return key != nullptr && *key != '\0' ? key : zelto::desktop::settings::kUpdaterPubkey;
}

}  // namespace zelto::installer
