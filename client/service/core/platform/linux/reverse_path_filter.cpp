// The per-interface reverse-path filter, read and written through /proc/sys of the calling thread's network
// namespace.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "client/service/common/format.h"
#include "client/service/core/platform/linux/errno_text.h"
#include "client/service/core/platform/network.h"

namespace zelto::platform {
namespace {

using linux_backend::ErrnoError;

// A name passes only if it can be a single path component: non-empty, at most 15 bytes, not "." or
// "..", and without '/'. The formatted path therefore stays inside the conf folder.
bool IsPlainInterfaceName(std::string_view name) {
  return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

// Answers the filter's value, after replacing it with `replacement` when one is given.
common::Result<int> AccessFilter(std::string_view interface_name, std::optional<int> replacement) {
  if (!IsPlainInterfaceName(interface_name)) {
    return common::Errorf("rp_filter of %s: %v", interface_name, ErrnoError(EINVAL));
  }
  const std::string path = common::Sprintf("/proc/sys/net/ipv4/conf/%s/rp_filter", interface_name);
  const int fd = ::open(path.c_str(), (replacement ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0)
    return common::Errorf("rp_filter of %s: %v", interface_name, ErrnoError(errno)).WithErrno(errno);
  char old_text[16] = {};
  // At most 15 bytes are read, so old_text keeps its terminating zero for atoi. A read of zero
  // bytes counts as a failure. The read comes before any write, so the result is always the value
  // from before the replacement.
  bool done = ::pread(fd, old_text, sizeof(old_text) - 1, 0) > 0;
  if (done && replacement) {
    const std::string new_text = std::to_string(*replacement) + "\n";
    done = ::pwrite(fd, new_text.data(), new_text.size(), 0) == static_cast<ssize_t>(new_text.size());
  }
  // errno is saved before close, which could change it. It is used only when done is false.
  const int err = errno;
  ::close(fd);
  if (!done) return common::Errorf("rp_filter of %s: %v", interface_name, ErrnoError(err)).WithErrno(err);
  // atoi stops at the trailing newline, so the text "2\n" gives 2.
  return std::atoi(old_text);
}

}  // namespace

common::Result<int> SetReversePathFilter(std::string_view interface_name, int value) {
  return AccessFilter(interface_name, value);
}

common::Result<int> GetReversePathFilter(std::string_view interface_name) {
  return AccessFilter(interface_name, std::nullopt);
}

}  // namespace zelto::platform
