// DNS servers written into /etc/resolv.conf. The original is kept in the data folder first (a file's bytes,
// a symbolic link's target text, or its absence) and put back exactly, also by the next start after a run
// that was killed. A plain file is rewritten in place (a bind mount refuses a rename over it); a link is
// replaced by our plain file through a rename, and a link is put back the same way. The bytes we wrote are
// kept too: a file that differs from them was written by another program (a DHCP client, a network
// manager) after us, and is never overwritten by the restore, unless our own write of it never finished.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "client/service/common/paths.h"
#include "client/service/core/platform/address_text.h"
#include "client/service/core/platform/linux/dns_backend.h"
#include "client/service/core/platform/linux/errno_text.h"
#include "client/service/core/platform/linux/file_change_watch.h"
#include "client/service/log/log.h"

namespace zelto::platform::linux_backend {
namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
// Beside the file, so a rename puts it in place in one step.
constexpr const char* kResolvConfReplacement = "/etc/.resolv.conf.zelto-new";

// Take-backs allowed within kTakeBackWindow; past them another program guards the file too.
constexpr int kTakeBacksAtMost = 10;
constexpr std::chrono::seconds kTakeBackWindow{60};

std::filesystem::path Record(const char* name) {
  return common::JoinPath("data", "network", name);
}
// The kept original: a file's bytes, a link's target text, or a marker for an original that did not exist.
std::filesystem::path KeptOriginal() {
  return Record("resolv.conf.original");
}
std::filesystem::path KeptLink() {
  return Record("resolv.conf.link");
}
std::filesystem::path KeptAbsence() {
  return Record("resolv.conf.absent");
}
// The bytes this service last wrote into the file.
std::filesystem::path KeptOurs() {
  return Record("resolv.conf.ours");
}
// Present from before our truncate of the file until its sync: the file may hold a part of ours.
std::filesystem::path UnfinishedWrite() {
  return Record("resolv.conf.writing");
}
// A newer original seen while connected could not be saved: the kept one is older.
std::filesystem::path UnsavedNewer() {
  return Record("resolv.conf.unsaved");
}

bool Exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void Remove(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

common::Error FileError(std::string_view operation, int err) {
  return common::PathError(operation, kResolvConf, err).WithErrno(err);
}

// What /etc/resolv.conf is at one moment.
struct ResolverFile {
  enum class Kind { kAbsent, kFile, kLink };
  Kind kind = Kind::kAbsent;
  std::string bytes;  // a file's content or a link's target text
};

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
common::Status WriteInPlace(std::string_view bytes, const std::function<void()>& between_truncate_and_sync) {
  if (auto marked = common::WriteFileAtomically(UnfinishedWrite(), "", 0600); !marked.ok()) {
    log::Warn("[windows-dns] could not record the rewrite of /etc/resolv.conf under way: %v", marked.error());
  }
  const int fd = ::open(kResolvConf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return FileError("open", errno);
  {
    ClosedAtEnd closed{fd};
    if (between_truncate_and_sync) between_truncate_and_sync();
    if (auto written = WriteAll(fd, bytes); !written.ok()) return written;
  }
  Remove(UnfinishedWrite());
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

// Writes our servers: in place over a plain file, by a rename over a link or where there is no file.
common::Status WriteOurs(std::string_view bytes,
                         const std::function<void()>& between_truncate_and_sync = {}) {
  struct stat info {};
  if (::lstat(kResolvConf, &info) == 0 && !S_ISLNK(info.st_mode)) {
    return WriteInPlace(bytes, between_truncate_and_sync);
  }
  return ReplaceByRename({ResolverFile::Kind::kFile, std::string(bytes)});
}

// Puts a kept original back as it was.
common::Status PutInPlace(const ResolverFile& original) {
  switch (original.kind) {
    case ResolverFile::Kind::kAbsent:
      if (::unlink(kResolvConf) != 0 && errno != ENOENT) return FileError("remove", errno);
      return {};
    case ResolverFile::Kind::kLink:
      return ReplaceByRename(original);
    case ResolverFile::Kind::kFile:
      return WriteOurs(original.bytes);
  }
  return {};
}

// The kept original, none when nothing is kept. There is one record but for a crash in Keep between the
// new one and the removal of the old.
common::Result<std::optional<ResolverFile>> ReadKept() {
  for (const auto& [path, kind] : {std::pair{KeptLink(), ResolverFile::Kind::kLink},
                                   std::pair{KeptOriginal(), ResolverFile::Kind::kFile}}) {
    if (!Exists(path)) continue;
    auto bytes = common::ReadWholeFile(path);
    if (!bytes.ok()) return bytes.error();
    return std::optional<ResolverFile>(ResolverFile{kind, std::move(*bytes)});
  }
  if (Exists(KeptAbsence())) return std::optional<ResolverFile>(ResolverFile{});
  return std::optional<ResolverFile>();
}

bool AnythingKept() {
  return Exists(KeptOriginal()) || Exists(KeptLink()) || Exists(KeptAbsence());
}

// Makes `original` the one to restore: its record is written before the others go.
common::Status Keep(const ResolverFile& original) {
  const std::filesystem::path records[] = {KeptAbsence(), KeptOriginal(), KeptLink()};
  const auto& record = records[static_cast<int>(original.kind)];
  if (auto kept = common::WriteFileAtomically(record, original.bytes, 0600); !kept.ok()) return kept;
  for (const auto& other : records) {
    if (other != record) Remove(other);
  }
  Remove(UnsavedNewer());
  return {};
}

common::Status KeepOriginal() {
  if (common::GetPath("data").empty()) return common::Error("keep resolv.conf: no data folder");
  if (AnythingKept()) return {};
  if (auto made = common::CreateFolders(KeptOriginal().parent_path(), 0700); !made.ok()) return made;
  auto original = ReadResolverFile();
  if (!original.ok()) return original.error();
  return Keep(*original);
}

// The nameserver lines of the file we wrote, split by family.
std::vector<std::string> CurrentServers(Family family) {
  std::vector<std::string> servers;
  auto content = common::ReadWholeFile(kResolvConf);
  if (!content.ok()) return servers;
  std::istringstream lines(*content);
  std::string keyword, server;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    if (!(words >> keyword >> server) || keyword != "nameserver") continue;
    const auto address = ParseAddress(server);
    if (address && address->is_v4() == (family == Family::IPv4)) servers.push_back(server);
  }
  return servers;
}

std::string NameserverLines(const std::vector<std::string>& ipv4, const std::vector<std::string>& ipv6) {
  std::string text;
  for (const auto& server : ipv4) text += "nameserver " + server + "\n";
  for (const auto& server : ipv6) text += "nameserver " + server + "\n";
  return text;
}

// Whether the file now differs from the bytes we last wrote: another program wrote, linked or removed it.
bool WrittenByAnother() {
  auto ours = common::ReadWholeFile(KeptOurs());
  if (!ours.ok()) return false;
  auto current = ReadResolverFile();
  return !current.ok() || current->kind != ResolverFile::Kind::kFile || current->bytes != *ours;
}

// Drops every record of the file: once it is back (or left to another program), nothing is to restore.
void ForgetRecords() {
  for (const auto& record :
       {KeptOriginal(), KeptLink(), KeptAbsence(), KeptOurs(), UnfinishedWrite(), UnsavedNewer()}) {
    Remove(record);
  }
}

// Puts back `newer` when given (an original seen while connected that could not be saved), else the kept
// original.
common::Result<bool> Restore(const std::optional<ResolverFile>& newer) {
  if (common::GetPath("data").empty()) return false;
  auto kept = ReadKept();
  if (!kept.ok()) return kept.error();
  if (!*kept && !newer) {
    ForgetRecords();
    return false;
  }
  const bool unfinished = Exists(UnfinishedWrite());
  if (unfinished) {
    log::Warn(
        "[windows-dns] /etc/resolv.conf holds a write of ours that did not finish: putting the original "
        "back");
  } else if (WrittenByAnother()) {
    // Newer than ours: it stays, and so does what the other program meant by it.
    ForgetRecords();
    log::Info("[windows-dns] /etc/resolv.conf was rewritten by another program since ours: left as it is");
    return true;
  }
  if (!newer && Exists(UnsavedNewer())) {
    log::Warn(
        "[windows-dns] a newer /etc/resolv.conf seen while connected could not be saved: putting back the "
        "older original");
  }
  const ResolverFile& original = newer ? *newer : **kept;
  if (auto put = PutInPlace(original); !put.ok()) return put.error();
  // Removed only once the original is back, so a crash in between restores it again at the next start.
  ForgetRecords();
  log::Info(original.kind == ResolverFile::Kind::kAbsent
                ? "[windows-dns] restored the original /etc/resolv.conf (there was none)"
                : "[windows-dns] restored the original /etc/resolv.conf");
  return true;
}

class ResolvConfBackend final : public DnsBackend {
 public:
  explicit ResolvConfBackend(std::function<void()> between_truncate_and_sync)
      : between_truncate_and_sync_(std::move(between_truncate_and_sync)) {}

  common::Status SetServers(std::uint32_t, Family family, const std::vector<std::string>& servers) override {
    const bool already_ours = AnythingKept();
    if (auto kept = KeepOriginal(); !kept.ok()) return kept;
    const Family other = family == Family::IPv4 ? Family::IPv6 : Family::IPv4;
    const std::vector<std::string> others = already_ours ? CurrentServers(other) : std::vector<std::string>{};
    const std::string ours =
        family == Family::IPv4 ? NameserverLines(servers, others) : NameserverLines(others, servers);
    if (auto kept = common::WriteFileAtomically(KeptOurs(), ours, 0600); !kept.ok()) return kept;
    return WriteOurs(ours, between_truncate_and_sync_);
  }

  common::Status Revert(std::uint32_t) override {
    auto restored = RestoreKeptResolvConf();
    if (!restored.ok()) return restored.error();
    return {};
  }

  // Programs read the file afresh; there is no cache to drop.
  common::Status FlushCache() override { return {}; }

  std::unique_ptr<DnsSettingsGuard> Guard(std::uint32_t) override;

 private:
  std::function<void()> between_truncate_and_sync_;
};

// Takes the file back after every rewrite by another program while it lives, at most kTakeBacksAtMost times
// within kTakeBackWindow: past that another program guards the file too, and its file is left in place.
class ResolvConfGuard final : public DnsSettingsGuard {
 public:
  common::Status Start() {
    auto watch = FileChangeWatch::Start(
        kResolvConf, [this] { OnChange(); }, "dns-guard");
    if (!watch.ok()) return watch.error();
    watch_ = std::move(*watch);
    return {};
  }

  // An original that could not be saved goes back now, as the revert that follows cannot see it.
  ~ResolvConfGuard() override {
    watch_.reset();
    std::lock_guard lock(mutex_);
    if (!unsaved_) return;
    if (Keep(*unsaved_).ok()) return;  // room again: the revert puts it back
    if (auto restored = Restore(unsaved_); !restored.ok()) {
      log::Warn("[windows-dns] could not put back the newer /etc/resolv.conf: %v", restored.error());
    }
  }

 private:
  void OnChange() {
    std::lock_guard lock(mutex_);
    if (gave_up_ || common::GetPath("data").empty() || !WrittenByAnother()) return;
    auto theirs = ReadResolverFile();
    auto ours = common::ReadWholeFile(KeptOurs());
    if (!theirs.ok() || !ours.ok()) {
      log::Warn("[windows-dns] could not take /etc/resolv.conf back: %v",
                theirs.ok() ? ours.error() : theirs.error());
      return;
    }
    if (Exists(UnfinishedWrite())) {
      // A write of ours that failed half-way: not another program's file, only ours to finish.
      if (auto written = WriteOurs(*ours); !written.ok()) {
        log::Warn("[windows-dns] could not finish writing /etc/resolv.conf: %v", written.error());
      }
      return;
    }
    KeepAsOriginal(*theirs);
    if (TooManyTakeBacks()) {
      gave_up_ = true;
      log::Warn(
          "[windows-dns] another program keeps rewriting /etc/resolv.conf: taken back %d times within %d s, "
          "now left to it and kept as the one to restore. Names may not go through the VPN while that "
          "program (a network manager, resolvconf, a DHCP client) manages the file.",
          kTakeBacksAtMost, static_cast<int>(kTakeBackWindow.count()));
      return;
    }
    if (auto written = WriteOurs(*ours); !written.ok()) {
      log::Warn("[windows-dns] could not take /etc/resolv.conf back: %v", written.error());
      return;
    }
    log::Info(
        "[windows-dns] /etc/resolv.conf was rewritten by another program: kept as the one to restore, "
        "our servers written again");
  }

  // Theirs becomes the file to restore; where the data folder cannot hold it, it is held here until the stop.
  void KeepAsOriginal(const ResolverFile& theirs) {
    auto kept = Keep(theirs);
    if (kept.ok()) {
      unsaved_.reset();
      return;
    }
    unsaved_ = theirs;
    (void)common::WriteFileAtomically(UnsavedNewer(), "", 0600);
    log::Warn(
        "[windows-dns] the rewritten /etc/resolv.conf could not be saved (%v): it is put back at stop, but a "
        "repair after a kill would put back the older original",
        kept.error());
  }

  // Counts this take-back; true when it would be one too many within the window.
  bool TooManyTakeBacks() {
    const auto now = std::chrono::steady_clock::now();
    while (!take_backs_.empty() && now - take_backs_.front() >= kTakeBackWindow) take_backs_.pop_front();
    if (static_cast<int>(take_backs_.size()) >= kTakeBacksAtMost) return true;
    take_backs_.push_back(now);
    return false;
  }

  std::mutex mutex_;
  std::optional<ResolverFile> unsaved_;
  std::deque<std::chrono::steady_clock::time_point> take_backs_;
  bool gave_up_ = false;
  std::unique_ptr<FileChangeWatch> watch_;  // last: its thread ends before the state above goes
};

std::unique_ptr<DnsSettingsGuard> ResolvConfBackend::Guard(std::uint32_t) {
  auto guard = std::make_unique<ResolvConfGuard>();
  if (auto started = guard->Start(); !started.ok()) {
    log::Warn("[windows-dns] cannot watch /etc/resolv.conf for rewrites: %v", started.error());
    return nullptr;
  }
  return guard;
}

}  // namespace

std::unique_ptr<DnsBackend> MakeResolvConfBackend(std::function<void()> between_truncate_and_sync) {
  return std::make_unique<ResolvConfBackend>(std::move(between_truncate_and_sync));
}

common::Status KeepResolvConfOriginal() {
  return KeepOriginal();
}

common::Result<bool> RestoreKeptResolvConf() {
  return Restore(std::nullopt);
}

}  // namespace zelto::platform::linux_backend
