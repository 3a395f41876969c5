// The test build (never installed): the updater's key, installer, trust anchors and timing come from the
// environment when set, so a test can sign packages with its own key on its own loopback server.
//   ZELTO_DESKTOP_UPDATER_PUBKEY        base64 of a minisign public-key file
//   ZELTO_DESKTOP_UPDATE_INSTALLER      absolute path of the installer program
//   ZELTO_DESKTOP_UPDATE_CA_FILE        PEM file of the endpoints' certificate authority
//   ZELTO_DESKTOP_UPDATE_FIRST_DELAY_MS first automatic check after start-up
//   ZELTO_DESKTOP_UPDATE_INTERVAL_MS    pause between automatic checks
#include <cstdlib>
#include <string>

#include "desktop/shell/updater/updater_settings.h"

namespace zelto::desktop {
namespace {

void override_text(const char* variable, std::string& value) {
  if (const char* text = std::getenv(variable); text != nullptr && *text != '\0') value = text;
}

void override_ms(const char* variable, std::chrono::milliseconds& value) {
  if (const char* text = std::getenv(variable); text != nullptr && *text != '\0') {
    value = std::chrono::milliseconds(std::strtoll(text, nullptr, 10));
  }
}

}  // namespace

void apply_test_overrides(UpdaterConfig& config) {
  override_text("ZELTO_DESKTOP_UPDATER_PUBKEY", config.pubkey);
  override_text("ZELTO_DESKTOP_UPDATE_INSTALLER", config.installer);
  override_text("ZELTO_DESKTOP_UPDATE_CA_FILE", config.ca_file);
  override_ms("ZELTO_DESKTOP_UPDATE_FIRST_DELAY_MS", config.first_check);
  override_ms("ZELTO_DESKTOP_UPDATE_INTERVAL_MS", config.interval);
}

}  // namespace zelto::desktop
