#include "client/service/core/platform/linux/resolver_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/service/common/atomic_file.h"
#include "client/service/log/log.h"

namespace zelto::platform::linux_backend {
namespace {

// Beside the file, so a rename puts it in place in one step.
constexpr const char* kResolvConfReplacement = "/etc/.resolv.conf.zelto-new";

common::Error FileError(std::string_view operation, int err) {
  return common::PathError(operation, kResolvConf, err).WithErrno(err);
}

}  // namespace

common::Result<ResolverFile> ReadResolverFile() {
  struct stat info {};
  if (::lstat(kResolvConf, &info) != 0) {
    if (errno == ENOENT) return ResolverFile{};
    return FileError("stat", errno);
  }
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t n = ::readlink(kResolvConf, target.data(), target.size());
    if (n < 0) return FileError("readlink", errno);
    if (static_cast<std::size_t>(n) == target.size()) return FileError("readlink", ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    return ResolverFile{ResolverFile::Kind::kLink, std::move(target)};
  }
  auto content = common::ReadWholeFile(kResolvConf);
  if (!content.ok()) return content.error();
  return ResolverFile{ResolverFile::Kind::kFile, std::move(*content)};
}

namespace {

common::Status SyncFolder(const char* folder) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::PathError("open", folder, errno).WithErrno(errno);
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return common::PathError("fsync", folder, err).WithErrno(err);
  return {};
}

common::Status WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return FileError("fsync", errno);
  return {};
}

// Closes a descriptor on every way out, a fault point's exception included.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() { ::close(fd); }
};

// Rewrites the plain file (or a bind mount over it) in place. The unfinished-write record is made before
// the truncate and dropped after the sync, so a repair knows a partial file for ours.
common::Status WriteInPlace(std::string_view bytes, const std::filesystem::path& unfinished_record,
                            const std::function<void()>& between_truncate_and_sync) {
  if (auto marked = common::WriteFileAtomically(unfinished_record, "", 0600); !marked.ok()) {
    log::Warn("[windows-dns] could not record the rewrite of /etc/resolv.conf under way: %v", marked.error());
  }
  const int fd = ::open(kResolvConf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return FileError("open", errno);
  {
    ClosedAtEnd closed{fd};
    if (between_truncate_and_sync) between_truncate_and_sync();
    if (auto written = WriteAll(fd, bytes); !written.ok()) return written;
  }
  std::error_code ignored;
  std::filesystem::remove(unfinished_record, ignored);
  return {};
}

// Puts `wanted` (a plain file's bytes or a link) in place of /etc/resolv.conf in one rename; the file is
// then not a mount point, which is true whenever it is a link.
common::Status ReplaceByRename(const ResolverFile& wanted) {
  ::unlink(kResolvConfReplacement);
  if (wanted.kind == ResolverFile::Kind::kLink) {
    if (::symlink(wanted.bytes.c_str(), kResolvConfReplacement) != 0) return FileError("symlink", errno);
  } else {
    const int fd = ::open(kResolvConfReplacement, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return FileError("create", errno);
    ::fchmod(fd, 0644);  // the umask aside: every program reads it
    common::Status written;
    {
      ClosedAtEnd closed{fd};
      written = WriteAll(fd, wanted.bytes);
    }
    if (!written.ok()) {
      ::unlink(kResolvConfReplacement);
      return written;
    }
  }
  if (::rename(kResolvConfReplacement, kResolvConf) != 0) {
    const int err = errno;
    ::unlink(kResolvConfReplacement);
    return FileError("rename", err);
  }
  return SyncFolder("/etc");
}

}  // namespace

common::Status WritePlainResolverFile(std::string_view bytes, const std::filesystem::path& unfinished_record,
                                      const std::function<void()>& between_truncate_and_sync) {
  struct stat info {};
  if (::lstat(kResolvConf, &info) == 0 && !S_ISLNK(info.st_mode)) {
    return WriteInPlace(bytes, unfinished_record, between_truncate_and_sync);
  }
  return ReplaceByRename({ResolverFile::Kind::kFile, std::string(bytes)});
}

common::Status PutResolverFileInPlace(const ResolverFile& original,
                                      const std::filesystem::path& unfinished_record) {
  switch (original.kind) {
    case ResolverFile::Kind::kAbsent:
      if (::unlink(kResolvConf) != 0 && errno != ENOENT) return FileError("remove", errno);
      return {};
    case ResolverFile::Kind::kLink:
      return ReplaceByRename(original);
    case ResolverFile::Kind::kFile:
      return WritePlainResolverFile(original.bytes, unfinished_record);
  }
  return {};
}

}  // namespace zelto::platform::linux_backend
