// The update manifest an update endpoint serves (read at every start and every check, before its release is
// verified): the manifest, its version, and the version order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/shell/updater/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::desktop;
  const std::string text(reinterpret_cast<const char*>(data), size);
  SemVer version;
  if (parse_semver(text, version) && compare_semver(version, version) != 0) __builtin_trap();
  const auto manifest = parse_update_manifest(text);
  if (const auto* release = std::get_if<Release>(&manifest)) {
    SemVer again;
    if (!parse_semver(release->version, again) || compare_semver(again, release->semver) != 0)
      __builtin_trap();
  }
  return 0;
}
