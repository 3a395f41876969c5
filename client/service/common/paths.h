// The service's folders: data (the storage file), cache (file-cache entries, downloads), temp and log,
// plus the storage mode. Fixed once by Init, in the installed DataSettings (data_settings.h); nothing unsets
// them. Without installed settings they read as before Init (the crash path may read them at any time).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common {

// Empty arguments take the defaults: data <ProgramData>/zelto, cache <data>/cache, log <data>/logs, temp the
// system's temporary folder, mode "full". Creates the data, cache and log folders (0755). A second call only
// replaces the mode, when one is given. Always succeeds; folder failures are printed as warnings. Ends the
// process when no DataSettings are installed.
Status Init(std::string_view data = {}, std::string_view cache = {}, std::string_view temp = {},
            std::string_view log = {}, std::string_view mode = {});

bool IsInitialized();

// "data"; "cache" (data when unset); "temp" (the system's temporary folder when unset); "log" (cache when
// unset, even when that is empty); any other kind gives data. Empty before Init.
std::filesystem::path GetPath(std::string_view kind);

template <class... Elements>
std::filesystem::path JoinPath(std::string_view kind, const Elements&... elements) {
  std::filesystem::path path = GetPath(kind);
  ((path /= elements), ...);
  return path.lexically_normal();
}

// The storage mode is "readonly" exactly.
bool IsReadOnlyMode();

}  // namespace zelto::common
