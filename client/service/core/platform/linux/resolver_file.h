// /etc/resolv.conf as it is on disk: read as a file, a symbolic link or nothing, and written so that a
// crash never leaves a partial file that cannot be told for ours.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::platform::linux_backend {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";

// What /etc/resolv.conf is at one moment.
struct ResolverFile {
  enum class Kind { kAbsent, kFile, kLink };
  Kind kind = Kind::kAbsent;
  std::string bytes;  // a file's content or a link's target text
};

common::Result<ResolverFile> ReadResolverFile();

// Makes /etc/resolv.conf a plain file holding `bytes`: rewritten in place over a plain file (a bind mount
// refuses a rename over it), with `unfinished_record` present from before the truncate until after the sync
// (`between_truncate_and_sync` runs in between: a test's fault point); by a rename over a link, or where
// there is no file.
common::Status WritePlainResolverFile(std::string_view bytes, const std::filesystem::path& unfinished_record,
                                      const std::function<void()>& between_truncate_and_sync = {});

// Puts `wanted` in place exactly: a link as that link (never through the file it points to), a file's
// bytes, or no file.
common::Status PutResolverFileInPlace(const ResolverFile& wanted,
                                      const std::filesystem::path& unfinished_record);

}  // namespace zelto::platform::linux_backend
