/*
 * Builds the application's fixed context from the settings. Start-up is refused when the version
 * is not a semantic version; parse_semver does the check and splits the version into numbers.
 */
#include "manifest.h"

#include <charconv>
#include <regex>
#include <stdexcept>

#include "desktop_settings.h"

namespace zelto::desktop {

bool parse_semver(const std::string& text, SemVer& out) {
  // Anchored semantic-version pattern: three numbers without leading zeros, then an optional
  // pre-release (group 4) and build (group 5). For example "1.2.3-rc.1+b7" gives 1, 2, 3, "rc.1"
  // and "b7".
  static const std::regex kSemVer(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  std::smatch m;
  if (!std::regex_match(text, m, kSemVer)) return false;
  SemVer v;
  for (auto [index, field] : {std::pair{1, &v.major}, {2, &v.minor}, {3, &v.patch}}) {
    const std::string part = m[index].str();
    // The pattern allows any number of digits, so from_chars still refuses a number too large for
    // the field's type.
    if (std::from_chars(part.data(), part.data() + part.size(), *field).ec != std::errc()) return false;
  }
  v.pre_release = m[4].str();
  v.build = m[5].str();
  // out is written only after every part has parsed, so a failure leaves it untouched.
  out = v;
  return true;
}

AppContext build_app_context() {
  AppContext context;
  context.version = settings::kVersion;
  if (!parse_semver(context.version, context.semver)) {
    throw std::runtime_error("invalid version \"" + context.version + "\": not a semantic version");
  }
  context.identifier = settings::kIdentifier;
  context.description = "泽拓 桌面应用";
  context.window.title = "Zelto 泽拓";
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
  context.bundle_external_bins = {"binaries/zelto-service"};
  context.updater.endpoints = {std::string(settings::kUpdateEndpointCdn),
                               std::string(settings::kUpdateEndpointMirror)};
  context.updater.pubkey = settings::kUpdaterPubkey;
  return context;
}

}  // namespace zelto::desktop
