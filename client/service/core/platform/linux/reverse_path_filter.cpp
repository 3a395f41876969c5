// The per-interface reverse-path filter, read and written through /proc/sys of the calling thread's network
// namespace.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "client/service/common/format.h"
#include "client/service/core/platform/linux/errno_text.h"
#include "client/service/core/platform/network.h"

namespace zelto::platform {
namespace {

using linux_backend::ErrnoError;

bool IsPlainInterfaceName(std::string_view name) {
  return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

}  // namespace

common::Result<int> SetReversePathFilter(std::string_view interface_name, int value) {
  if (!IsPlainInterfaceName(interface_name)) {
    return common::Errorf("rp_filter of %s: %v", interface_name, ErrnoError(EINVAL));
  }
  const std::string path = common::Sprintf("/proc/sys/net/ipv4/conf/%s/rp_filter", interface_name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return common::Errorf("rp_filter of %s: %v", interface_name, ErrnoError(errno)).WithErrno(errno);
  char old_text[16] = {};
  const ssize_t n = ::pread(fd, old_text, sizeof(old_text) - 1, 0);
  const std::string new_text = std::to_string(value) + "\n";
  const bool written =
      n > 0 && ::pwrite(fd, new_text.data(), new_text.size(), 0) == static_cast<ssize_t>(new_text.size());
  const int err = errno;
  ::close(fd);
  if (!written) return common::Errorf("rp_filter of %s: %v", interface_name, ErrnoError(err)).WithErrno(err);
  return std::atoi(old_text);
}

common::Result<int> GetReversePathFilter(std::string_view interface_name) {
  if (!IsPlainInterfaceName(interface_name)) {
    return common::Errorf("rp_filter of %s: %v", interface_name, ErrnoError(EINVAL));
  }
  const std::string path = common::Sprintf("/proc/sys/net/ipv4/conf/%s/rp_filter", interface_name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return common::Errorf("rp_filter of %s: %v", interface_name, ErrnoError(errno)).WithErrno(errno);
  char text[16] = {};
  const ssize_t n = ::pread(fd, text, sizeof(text) - 1, 0);
  const int err = errno;
  ::close(fd);
  if (n <= 0) return common::Errorf("rp_filter of %s: %v", interface_name, ErrnoError(err)).WithErrno(err);
  return std::atoi(text);
}

}  // namespace zelto::platform
