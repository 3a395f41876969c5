// The application manifest: product, window "main", build and bundle settings, the updater's settings and
// the embedded web interface. Values only; built once per process and never changed afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/shell/host/semver.h"

namespace zelto::desktop {

struct WindowDefinition {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  int width = 430, height = 956;
  int min_width = 320, min_height = 568;
  int max_width = 480;  // height unlimited
  bool visible = false, focus = true, resizable = true, maximizable = false, minimizable = false;
  bool closable = true, decorations = true, shadow = true;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode = "passive";
};

// An image as tightly packed RGBA rows.
struct AppIcon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct AppContext {
  std::string product_name = "Zelto";
  std::string version;
  SemVer semver;
  std::string identifier;
  std::string authors = "you";
  std::string description;
  std::string package_name = "zelto-desktop";
  WindowDefinition window;
  std::string dev_url = "http://localhost:1420/";
  std::vector<std::string> bundle_icons;
  std::vector<std::string> bundle_external_bins;
  std::string bundle_type = "nsis";
  UpdaterSettings updater;
  AppIcon default_window_icon;  // 32 x 32
};

// Throws std::runtime_error when the version is not a semantic version or the icon does not decode.
AppContext build_app_context();

}  // namespace zelto::desktop
