// The file cache: raw byte blobs, one file per key ("<cache folder>/<key>.bin"), with no header, no
// encryption and no expiry.
#pragma once

#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common {

// Keys are plain file names: letters, digits, ".", "_" and "-", and never "..".
bool IsValidFileCacheKey(std::string_view key);

// "file cache not found: %s" (the key) when there is no entry.
Result<std::string> FileCacheGet(std::string_view key);

// Replaces the entry atomically (file mode 0600).
Status FileCacheSet(std::string_view key, std::string_view bytes);

}  // namespace zelto::common
