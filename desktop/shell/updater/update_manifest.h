// The static update manifest that each update endpoint serves, and the version order that decides whether it
// holds a newer release:
//
//   {"version": "0.3.19",                        a semantic version, required
//    "notes": "...",                             release notes, optional (null or absent: none)
//    "pub_date": "2026-12-15T02:00:00Z",         optional, not read further
//    "platforms": {"linux-x86_64": {"url": "https://.../package", "signature": "<base64 of the .minisig
//    file>"},
//                  ...other platforms are skipped}}
//
// Keys are matched exactly; an object that repeats a key is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/shell/host/semver.h"

namespace zelto::desktop {

// The platform key of this program in the manifest.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct Release {
  std::string version;
  SemVer semver;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Reads a manifest for `platform`. Error text on failure.
std::variant<Release, std::string> parse_update_manifest(std::string_view text,
                                                         std::string_view platform = kUpdatePlatform);

}  // namespace zelto::desktop
