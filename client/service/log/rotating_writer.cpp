#include "client/service/log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "client/service/common/format.h"
#include "client/service/log/backup_files.h"

namespace zelto::log {
namespace {

// The background thread has no caller to tell; its failures go where the log's own failures go.
void ReportMaintenanceFailure(const common::Error& error) {
  std::fputs(common::Sprintf("log maintenance failed: %v\n", error).c_str(), stderr);
}

}  // namespace

RotatingWriter::RotatingWriter(std::filesystem::path path, RotationPolicy policy, Clock clock)
    : path_(std::move(path)),
      policy_(policy),
      clock_(std::move(clock)),
      maintenance_("log-maintenance", [this] { PruneAndCompress(); }) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

common::Status RotatingWriter::Open() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) return {};
  return OpenLocked();
}

common::Status RotatingWriter::SetFileMode() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return common::PathError("chmod", path_.string(), EBADF);
  if (::fchmod(fd_, kFileMode) != 0) return common::PathError("chmod", path_.string(), errno);
  return {};
}

common::Status RotatingWriter::Write(std::string_view record) {
  const auto length = static_cast<std::int64_t>(record.size());
  if (length > policy_.max_bytes) {
    return common::Errorf("write length %d exceeds maximum file size %d", length, policy_.max_bytes);
  }
  std::lock_guard lock(mutex_);
  if (fd_ < 0) {
    if (common::Status opened = OpenLocked(); !opened) return opened;
  }
  if (size_ + length > policy_.max_bytes) {
    if (common::Status rotated = RotateLocked(); !rotated) return rotated;
  }
  return WriteAllLocked(record);
}

common::Status RotatingWriter::OpenLocked() {
  // O_NOFOLLOW: the service runs as root, so a link planted in the folder must not lead it to append to
  // (and later chmod) another file.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return common::PathError("open", path_.string(), errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    ::close(fd);
    return common::PathError("stat", path_.string(), err);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return common::Errorf("open %s: not a regular file", path_.string());
  }
  fd_ = fd;
  size_ = info.st_size;
  // Copies left uncompressed or expired by an earlier run are dealt with now.
  maintenance_.Request();
  return {};
}

common::Status RotatingWriter::RotateLocked() {
  ::close(fd_);
  fd_ = -1;
  const std::filesystem::path backup = UnusedBackupPath(path_, clock_());
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return common::PathError("rename", path_.string(), errno);
  }
  if (common::Status opened = OpenLocked(); !opened) return opened;
  // Best effort: the new file is ours, so a failure only leaves the mode the umask gave it.
  ::fchmod(fd_, kFileMode);
  return {};
}

common::Status RotatingWriter::WriteAllLocked(std::string_view record) {
  while (!record.empty()) {
    const ssize_t written = ::write(fd_, record.data(), record.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return common::PathError("write", path_.string(), errno);
    }
    size_ += written;
    record.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void RotatingWriter::PruneAndCompress() {
  const auto cutoff = clock_() - std::chrono::days(policy_.max_age_days);
  std::vector<std::filesystem::path> to_compress;
  int rank = 0;
  std::optional<std::chrono::system_clock::time_point> previous;
  for (const Backup& backup : ListBackups(path_)) {
    // A copy and its compressed form (left by an interrupted compression) count as one.
    if (backup.time != previous) {
      ++rank;
      previous = backup.time;
    }
    const bool surplus = policy_.max_backups > 0 && rank > policy_.max_backups;
    const bool expired = policy_.max_age_days > 0 && backup.time < cutoff;
    if (surplus || expired) {
      if (::unlink(backup.path.c_str()) != 0 && errno != ENOENT) {
        ReportMaintenanceFailure(common::PathError("remove", backup.path.string(), errno));
      }
    } else if (policy_.compress && !backup.compressed) {
      to_compress.push_back(backup.path);
    }
  }
  for (const auto& path : to_compress) {
    if (common::Status compressed = CompressBackup(path); !compressed) {
      ReportMaintenanceFailure(compressed.error());
    }
  }
}

}  // namespace zelto::log
