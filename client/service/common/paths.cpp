#include "client/service/common/paths.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "client/service/common/data_settings.h"
#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/common/system_dirs.h"

namespace zelto::common {
namespace {

std::filesystem::path Or(std::string_view argument, const std::filesystem::path& fallback) {
  return argument.empty() ? fallback : std::filesystem::path(argument);
}

void CreateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) {
    std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
    if (!ec) return;
  }
  const Error error = PathError("mkdir", folder.string(), ec.value());
  std::fputs(Sprintf("[common] Warning: failed to create directory %s: %v\n", folder.string(), error).c_str(),
             stdout);
  std::fflush(stdout);
}

// The installed folders under their shared lock, or none fixed.
DataSettings::Folders ReadFolders() {
  DataSettings* settings = Owned<DataSettings>::Find();
  if (settings == nullptr) return {};
  std::shared_lock lock(settings->folders_lock);
  return settings->folders;
}

}  // namespace

Status Init(std::string_view data, std::string_view cache, std::string_view temp, std::string_view log,
            std::string_view mode) {
  DataSettings& settings = Owned<DataSettings>::Get();
  std::unique_lock lock(settings.folders_lock);
  DataSettings::Folders& paths = settings.folders;
  if (paths.initialised) {
    if (!mode.empty()) paths.mode = mode;
    return {};
  }
  const std::filesystem::path base = ServiceDataDir();
  paths.data = Or(data, base);
  paths.cache = Or(cache, base / "cache");
  paths.temp = Or(temp, std::filesystem::temp_directory_path());
  paths.log = Or(log, base / "logs");
  paths.mode = mode.empty() ? "full" : std::string(mode);
  for (const auto* folder : {&paths.data, &paths.cache, &paths.log}) CreateFolder(*folder);
  paths.initialised = true;
  return {};
}

bool IsInitialized() {
  return ReadFolders().initialised;
}

std::filesystem::path GetPath(std::string_view kind) {
  const DataSettings::Folders paths = ReadFolders();
  if (kind == "cache") return paths.cache.empty() ? paths.data : paths.cache;
  if (kind == "temp") return paths.temp.empty() ? std::filesystem::temp_directory_path() : paths.temp;
  if (kind == "log") return paths.log.empty() ? paths.cache : paths.log;
  return paths.data;
}

bool IsReadOnlyMode() {
  return ReadFolders().mode == "readonly";
}

}  // namespace zelto::common
