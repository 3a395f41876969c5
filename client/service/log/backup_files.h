// The rotated copies of a log file: "service.log" is moved to "service-2025-01-15T07-30-00.123.log" (the
// UTC time of the move) in the same folder, which may later be gzipped to the same name plus ".gz".
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::log {

struct Backup {
  std::filesystem::path path;
  std::chrono::system_clock::time_point time;  // read from the name
  bool compressed = false;
};

// The name a log file is moved to when it is rotated at `time`. When that name (or its compressed form)
// is taken, as by a second rotation within the same millisecond, the time is moved on a millisecond at
// a time until it is free, so that no copy replaces another.
std::filesystem::path UnusedBackupPath(const std::filesystem::path& log_path,
                                       std::chrono::system_clock::time_point time);

// The rotated copies of `log_path` found in its folder, newest first; other files are left out.
std::vector<Backup> ListBackups(const std::filesystem::path& log_path);

// Writes `source` gzip-compressed to `source` + ".gz", then removes `source`. On failure the
// uncompressed file stays and no partial copy is left behind.
common::Status CompressBackup(const std::filesystem::path& source);

}  // namespace zelto::log
