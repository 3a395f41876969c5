/*
 * Builds the updater's settings from the application context and the build settings. Two
 * environment variables may replace the endpoints, and apply_test_overrides gets the last word on
 * the result.
 */
#include "desktop/shell/updater/updater_settings.h"

#include <cstdlib>

#include "desktop/shell/host/desktop_settings.h"

namespace zelto::desktop {
namespace {

std::string from_environment(const char* variable, const std::string& build_value) {
  const char* value = std::getenv(variable);
  // An unset or empty variable keeps the build value.
  return value != nullptr && *value != '\0' ? std::string(value) : build_value;
}

}  // namespace

UpdaterConfig updater_config(const AppContext& context) {
  UpdaterConfig config;
  config.endpoints = context.updater.endpoints;
  // The endpoints are replaced only when exactly two are configured: the first by the CDN
  // variable, the second by the mirror variable.
  if (config.endpoints.size() == 2) {
    config.endpoints[0] = from_environment("ZELTO_DESKTOP_UPDATE_ENDPOINT_CDN", config.endpoints[0]);
    config.endpoints[1] = from_environment("ZELTO_DESKTOP_UPDATE_ENDPOINT_MIRROR", config.endpoints[1]);
  }
  config.pubkey = context.updater.pubkey;
  config.installer = settings::kUpdateInstaller;
  config.current_version = context.version;
  config.current = context.semver;
  apply_test_overrides(config);
  return config;
}

}  // namespace zelto::desktop
