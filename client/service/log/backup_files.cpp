#include "client/service/log/backup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "client/service/log/time_format.h"

namespace zelto::log {
namespace {

constexpr std::string_view kCompressedSuffix = ".gz";

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Compresses everything readable from `source_fd` into `destination_fd`, which it closes.
common::Status GzipCopy(int source_fd, const std::string& source, int destination_fd,
                        const std::string& destination) {
  gzFile out = gzdopen(destination_fd, "wb");
  if (out == nullptr) {
    ::close(destination_fd);
    return common::PathError("gzip", destination, ENOMEM);
  }
  std::array<char, 64 * 1024> buffer{};
  common::Status status;
  while (status) {
    const ssize_t n = ::read(source_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = common::PathError("read", source, errno);
    } else if (n == 0) {
      break;
    } else if (gzwrite(out, buffer.data(), static_cast<unsigned>(n)) != n) {
      status = common::PathError("gzip", destination, EIO);
    }
  }
  // gzclose writes the trailer; a failure there means the copy is incomplete.
  if (gzclose(out) != Z_OK && status) status = common::PathError("gzip", destination, EIO);
  return status;
}

}  // namespace

std::filesystem::path UnusedBackupPath(const std::filesystem::path& log_path,
                                       std::chrono::system_clock::time_point time) {
  const auto path_at = [&log_path](std::chrono::system_clock::time_point at) {
    return log_path.parent_path() /
           (log_path.stem().string() + "-" + FormatBackupTime(at) + log_path.extension().string());
  };
  const auto taken = [](const std::filesystem::path& path) {
    return ::access(path.c_str(), F_OK) == 0 ||
           ::access((path.string() + std::string(kCompressedSuffix)).c_str(), F_OK) == 0;
  };
  std::filesystem::path path = path_at(time);
  while (taken(path)) path = path_at(time += std::chrono::milliseconds(1));
  return path;
}

std::vector<Backup> ListBackups(const std::filesystem::path& log_path) {
  const std::string prefix = log_path.stem().string() + "-";
  const std::string extension = log_path.extension().string();
  std::vector<Backup> backups;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(log_path.parent_path(), error)) {
    if (!entry.is_regular_file(error)) continue;
    const std::string file_name = entry.path().filename().string();
    std::string_view name = file_name;
    const bool compressed = name.ends_with(kCompressedSuffix);
    if (compressed) name.remove_suffix(kCompressedSuffix.size());
    if (!name.starts_with(prefix) || !name.ends_with(extension)) continue;
    name.remove_prefix(prefix.size());
    name.remove_suffix(extension.size());
    if (const auto time = ParseBackupTime(name)) backups.push_back({entry.path(), *time, compressed});
  }
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.path < b.path;
  });
  return backups;
}

common::Status CompressBackup(const std::filesystem::path& source) {
  const std::string destination = source.string() + std::string(kCompressedSuffix);
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return common::PathError("open", source.string(), errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return common::PathError("stat", source.string(), errno);
  FileDescriptor out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return common::PathError("open", destination, errno);
  // The copy is as readable as the log it came from.
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) {
    const int err = errno;
    ::unlink(destination.c_str());
    return common::PathError("chmod", destination, err);
  }
  if (common::Status copied = GzipCopy(in.get(), source.string(), out.release(), destination); !copied) {
    ::unlink(destination.c_str());
    return copied;
  }
  if (::unlink(source.c_str()) != 0) return common::PathError("remove", source.string(), errno);
  return {};
}

}  // namespace zelto::log
