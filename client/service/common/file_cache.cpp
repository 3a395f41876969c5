#include "client/service/common/file_cache.h"

#include <cerrno>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "client/service/common/paths.h"

namespace zelto::common {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0755;

Result<std::filesystem::path> EntryPath(std::string_view key) {
  const std::filesystem::path folder = GetPath("cache");
  if (folder.empty()) return Error("file cache not initialized: call common.Init() first");
  if (!IsValidFileCacheKey(key)) return Errorf("invalid file cache key: %q", key);
  return folder / (std::string(key) + ".bin");
}

}  // namespace

bool IsValidFileCacheKey(std::string_view key) {
  if (key.empty() || key.find("..") != std::string_view::npos) return false;
  for (const char c : key) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<std::string> FileCacheGet(std::string_view key) {
  auto path = EntryPath(key);
  if (!path) return path.error();
  auto content = ReadWholeFile(*path);
  if (!content) {
    if (content.error().Errno() == ENOENT) return Errorf("file cache not found: %s", key);
    return Errorf("read file cache: %w", content.error());
  }
  return content;
}

Status FileCacheSet(std::string_view key, std::string_view bytes) {
  auto path = EntryPath(key);
  if (!path) return path.error();
  if (auto made = CreateFolders(path->parent_path(), kFolderMode); !made) {
    return Errorf("create cache dir: %w", made.error());
  }
  return WriteFileAtomically(*path, bytes, kFileMode);
}

}  // namespace zelto::common
