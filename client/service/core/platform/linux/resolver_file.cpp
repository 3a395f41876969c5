#include "client/service/core/platform/linux/resolver_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zelto::platform::linux_backend {
namespace {

// Beside the file, so a rename puts it in place (or takes it away) in one step.
constexpr const char* kResolvConfReplacement = "/etc/.resolv.conf.zelto-new";
constexpr const char* kResolvConfSetAside = "/etc/.resolv.conf.zelto-old";
// A file changing under every look is left alone after this many.
constexpr int kLooksAtMost = 5;

common::Error FileError(std::string_view operation, int err) {
  return common::PathError(operation, kResolvConf, err).WithErrno(err);
}

// Closes a descriptor on every way out, a fault point's exception included.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() {
    if (fd >= 0) ::close(fd);
  }
};

common::Result<std::string> ReadThrough(int fd) {
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("read", errno);
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

common::Status WriteThrough(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return FileError("fsync", errno);
  return {};
}

common::Status SyncFolder(const char* folder) {
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return common::PathError("open", folder, errno).WithErrno(errno);
  ClosedAtEnd closed{fd};
  if (::fsync(fd) != 0) return common::PathError("fsync", folder, errno).WithErrno(errno);
  return {};
}

// Whether the entry at `path` is the one seen.
bool EntryIs(const SeenResolverFile& seen, const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0 && seen.Is(info);
}

void RunFault(const std::function<void()>& fault) {
  if (fault) fault();
}

// Whether the descriptor reads the bytes seen.
common::Result<bool> ReadsAsSeen(int fd, const SeenResolverFile& seen) {
  auto now = ReadThrough(fd);
  if (!now.ok()) return now.error();
  return *now == seen.content().bytes;
}

// Rewrites the plain file seen through a descriptor of its own inode, checked to be the file seen (inode
// and bytes) before anything is recorded, and again right before the truncate: saving the record takes
// milliseconds, long enough for another program to rename its file in or rewrite this one in place.
common::Result<Placed> RewriteInPlace(const SeenResolverFile& seen, std::string_view bytes,
                                      const WriteUnderWay& under_way, const ResolverWriteFaults& faults) {
  const int fd = ::open(kResolvConf, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ELOOP)) return Placed::kReplacedMeanwhile;
  if (fd < 0) return FileError("open", errno);  // an immutable file, a read-only mount: nothing recorded
  ClosedAtEnd closed{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return FileError("stat", errno);
  auto unchanged = ReadsAsSeen(fd, seen);
  if (!unchanged.ok()) return unchanged.error();
  if (!seen.Is(info) || !*unchanged) return Placed::kReplacedMeanwhile;
  if (auto marked = under_way.mark(); !marked.ok()) return marked.error();
  RunFault(faults.once_recorded);
  if (!EntryIs(seen, kResolvConf)) {  // renamed over while the record was saved
    under_way.drop();
    return Placed::kReplacedMeanwhile;
  }
  unchanged = ReadsAsSeen(fd, seen);  // the last look: only its reads lie between it and the truncate
  if (!unchanged.ok() || !*unchanged) {
    under_way.drop();
    if (!unchanged.ok()) return unchanged.error();
    return Placed::kReplacedMeanwhile;  // rewritten in place while the record was saved
  }
  RunFault(faults.between_check_and_change);
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    under_way.drop();
    return FileError("truncate", err);
  }
  RunFault(faults.between_truncate_and_write);
  if (auto written = WriteThrough(fd, bytes); !written.ok()) return written.error();
  // A file renamed over ours meanwhile stays: ours went to the inode it replaced.
  return EntryIs(seen, kResolvConf) ? Placed::kDone : Placed::kReplacedMeanwhile;
}

// Makes the replacement entry: a link with the wanted text, or a file with the wanted bytes.
common::Status MakeReplacement(const ResolverFile& wanted) {
  ::unlink(kResolvConfReplacement);
  if (wanted.kind == ResolverFile::Kind::kLink) {
    if (::symlink(wanted.bytes.c_str(), kResolvConfReplacement) != 0) return FileError("symlink", errno);
    return {};
  }
  const int fd = ::open(kResolvConfReplacement, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return FileError("create", errno);
  ClosedAtEnd closed{fd};
  ::fchmod(fd, 0644);  // the umask aside: every program reads it
  if (auto written = WriteThrough(fd, wanted.bytes); !written.ok()) {
    ::unlink(kResolvConfReplacement);
    return written;
  }
  return {};
}

// Renames `from` to /etc/resolv.conf unless an entry is there already; answers whether it did. Never over
// another program's entry: on a file system without renameat2's flags, a hard link (refused where the name is
// taken) and the removal of `from` do it, where a look and a rename would replace a file renamed in between.
common::Result<bool> RenameInUnlessTaken(const char* from, const ResolverWriteFaults& faults) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, kResolvConf, RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL) return FileError("rename", errno);
  RunFault(faults.before_unflagged_rename_in);
  if (::link(from, kResolvConf) != 0) {
    if (errno == EEXIST) return false;
    return FileError("link", errno);
  }
  ::unlink(from);
  return true;
}

// Removes the entry seen: it is moved aside, and moved back when it is not the one seen.
common::Result<Placed> RemoveSeen(const SeenResolverFile& seen, const ResolverWriteFaults& faults) {
  if (::rename(kResolvConf, kResolvConfSetAside) != 0) {
    if (errno == ENOENT) return Placed::kReplacedMeanwhile;
    return FileError("rename", errno);
  }
  if (EntryIs(seen, kResolvConfSetAside)) {
    ::unlink(kResolvConfSetAside);
    return Placed::kDone;
  }
  // Another program's. A still newer one already in place wins over it, as it would have had we not
  // moved it: only then is it dropped.
  auto back = RenameInUnlessTaken(kResolvConfSetAside, faults);
  if (!back.ok()) {
    return common::Error(std::string("another program's /etc/resolv.conf is left as ") + kResolvConfSetAside,
                         back.error());
  }
  if (!*back) ::unlink(kResolvConfSetAside);
  return Placed::kReplacedMeanwhile;
}

// Moves the replacement in; the entry it swapped out must be the one seen, or it is swapped back.
common::Result<Placed> SwapReplacementIn(const SeenResolverFile& seen, const ResolverWriteFaults& faults) {
  if (seen.content().kind == ResolverFile::Kind::kAbsent) {
    auto placed = RenameInUnlessTaken(kResolvConfReplacement, faults);
    if (!placed.ok()) return placed.error();
    return *placed ? Placed::kDone : Placed::kReplacedMeanwhile;
  }
  if (::renameat2(AT_FDCWD, kResolvConfReplacement, AT_FDCWD, kResolvConf, RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) return Placed::kReplacedMeanwhile;
    if (errno != EINVAL) return FileError("rename", errno);
    if (!EntryIs(seen, kResolvConf)) return Placed::kReplacedMeanwhile;
    if (::rename(kResolvConfReplacement, kResolvConf) != 0) return FileError("rename", errno);
    return Placed::kDone;
  }
  if (EntryIs(seen, kResolvConfReplacement)) return Placed::kDone;
  // Another program's file went in first: it goes back in place of ours.
  if (::renameat2(AT_FDCWD, kResolvConfReplacement, AT_FDCWD, kResolvConf, RENAME_EXCHANGE) != 0 &&
      ::rename(kResolvConfReplacement, kResolvConf) != 0) {
    return FileError("rename", errno);
  }
  return Placed::kReplacedMeanwhile;
}

common::Result<Placed> ReplaceByRename(const SeenResolverFile& seen, const ResolverFile& wanted,
                                       const WriteUnderWay& under_way, const ResolverWriteFaults& faults) {
  if (wanted.kind == ResolverFile::Kind::kAbsent && seen.content().kind == ResolverFile::Kind::kAbsent) {
    return Placed::kDone;
  }
  if (wanted.kind != ResolverFile::Kind::kAbsent) {
    if (auto made = MakeReplacement(wanted); !made.ok()) return made.error();
  }
  struct ReplacementGone {
    ~ReplacementGone() { ::unlink(kResolvConfReplacement); }
  } replacement_gone;
  if (auto marked = under_way.mark(); !marked.ok()) return marked.error();
  RunFault(faults.between_check_and_change);
  auto placed =
      wanted.kind == ResolverFile::Kind::kAbsent ? RemoveSeen(seen, faults) : SwapReplacementIn(seen, faults);
  if (!placed.ok()) {
    under_way.drop();
    return placed;
  }
  if (auto synced = SyncFolder("/etc"); !synced.ok()) return synced.error();
  return placed;
}

}  // namespace

SeenResolverFile::SeenResolverFile(SeenResolverFile&& other) noexcept
    : content_(std::move(other.content_)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_) {}

SeenResolverFile& SeenResolverFile::operator=(SeenResolverFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    content_ = std::move(other.content_);
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

SeenResolverFile::~SeenResolverFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SeenResolverFile::Is(const struct stat& info) const {
  return content_.kind != ResolverFile::Kind::kAbsent && info.st_dev == device_ && info.st_ino == inode_;
}

common::Result<SeenResolverFile> LookAtResolverFile() {
  for (int look = 0; look < kLooksAtMost; ++look) {
    SeenResolverFile seen;
    struct stat info {};
    const int fd = ::open(kResolvConf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      seen.fd_ = fd;
      if (::fstat(fd, &info) != 0) return FileError("stat", errno);
      if (!S_ISREG(info.st_mode)) return FileError("open", EINVAL);
      auto bytes = ReadThrough(fd);
      if (!bytes.ok()) return bytes.error();
      seen.content_ = {ResolverFile::Kind::kFile, std::move(*bytes)};
    } else if (errno == ENOENT) {
      return seen;
    } else if (errno == ELOOP) {
      if (::lstat(kResolvConf, &info) != 0 || !S_ISLNK(info.st_mode)) continue;  // changed: look again
      std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
      const ssize_t n = ::readlink(kResolvConf, target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) == target.size()) continue;
      target.resize(static_cast<std::size_t>(n));
      struct stat again {};
      if (::lstat(kResolvConf, &again) != 0 || again.st_ino != info.st_ino) continue;
      seen.content_ = {ResolverFile::Kind::kLink, std::move(target)};
    } else {
      return FileError("open", errno);
    }
    seen.device_ = info.st_dev;
    seen.inode_ = info.st_ino;
    return seen;
  }
  return FileError("open", EAGAIN);
}

common::Result<Placed> PutInPlaceOf(const SeenResolverFile& seen, const ResolverFile& wanted,
                                    const WriteUnderWay& under_way, const ResolverWriteFaults& faults) {
  if (seen.content().kind == ResolverFile::Kind::kFile && wanted.kind == ResolverFile::Kind::kFile) {
    return RewriteInPlace(seen, wanted.bytes, under_way, faults);
  }
  return ReplaceByRename(seen, wanted, under_way, faults);
}

}  // namespace zelto::platform::linux_backend
