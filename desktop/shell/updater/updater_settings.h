// The updater's settings: endpoints and public key from the application manifest, the installer program and
// the check timing. Tests shorten the timing and point the updater at their own server and key.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "desktop/shell/host/manifest.h"

namespace zelto::desktop {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // https URLs of update manifests, asked in order
  std::string pubkey;                  // base64 of the minisign public-key file
  std::string installer;               // absolute path of the program that installs a package
  std::string ca_file;                 // trust anchors of the endpoints; empty: the system's roots
  std::chrono::milliseconds first_check{5000};
  std::chrono::milliseconds interval{1800 * 1000};
  std::string current_version;
  SemVer current;
};

// From the manifest and the build settings. The update endpoints are public addresses: like the service's,
// the environment variables ZELTO_DESKTOP_UPDATE_ENDPOINT_CDN and ZELTO_DESKTOP_UPDATE_ENDPOINT_MIRROR
// replace them when set. Then apply_test_overrides runs.
UpdaterConfig updater_config(const AppContext& context);

// Defined twice: the product build changes nothing (test_overrides_off.cpp); the test build reads the key,
// the CA file, the installer and the timing from the environment (test_overrides.cpp).
void apply_test_overrides(UpdaterConfig& config);

}  // namespace zelto::desktop
