#include "cmd/zelto-service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "client/service/common/system_dirs.h"

namespace zelto::cmd {
namespace {

constexpr mode_t kDataFolderMode = 0755;

// The holder's pid as it wrote it, or "unknown" (it may hold the lock and not have written yet).
std::string HolderPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return pid;
}

common::Error LockError(const std::filesystem::path& file, int err) {
  return common::Errorf("take the instance lock %s: %s", file.string(), std::strerror(err)).WithErrno(err);
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<InstanceLock> AcquireInstanceLock(const std::filesystem::path& file) {
  if (auto made = common::CreateFolders(file.parent_path(), kDataFolderMode); !made.ok()) return made.error();
  // Close-on-exec: a program the service starts must not keep the lock after the service has ended.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return LockError(file, errno);
  InstanceLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return common::Errorf("another zelto-service is running (pid %s)", HolderPid(fd))
          .WithErrno(EWOULDBLOCK);
    }
    return LockError(file, errno);
  }
  // The pid only names the holder in the message above; a disk too full to take it still leaves the lock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return lock;
}

std::filesystem::path InstanceLockPath() {
  return common::ServiceDataDir() / "service.lock";
}

}  // namespace zelto::cmd
