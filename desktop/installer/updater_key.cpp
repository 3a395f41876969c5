/*
 * Returns the updater public key built into the desktop settings.
 */
#include "updater_key.h"

#include "desktop/shell/host/desktop_settings.h"

namespace zelto::installer {

std::string UpdaterPublicKey() {
  return zelto::desktop::settings::kUpdaterPubkey;
}

}  // namespace zelto::installer
