// DNS servers written into /etc/resolv.conf. The file is rewritten in place (a bind mount refuses a
// rename over it) and never through a symbolic link; its original bytes are kept in the data folder first
// and put back byte for byte, also by the next start after a run that was killed. The bytes we wrote are
// kept too: a file that differs from them was written by another program (a DHCP client, a network
// manager) after us, and is never overwritten by the restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The kept original, and a marker standing for an original that did not exist.
std::filesystem::path KeptOriginal() {
  return common::JoinPath("data", "network", "resolv.conf.original");
}
std::filesystem::path KeptAbsence() {
  return common::JoinPath("data", "network", "resolv.conf.absent");
}
// The bytes this service last wrote into the file.
std::filesystem::path KeptOurs() {
  return common::JoinPath("data", "network", "resolv.conf.ours");
}

bool Exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

common::Error FileError(std::string_view operation, int err) {
  return common::PathError(operation, kResolvConf, err).WithErrno(err);
}

common::Status RefuseSymlink() {
  struct stat info {};
  if (::lstat(kResolvConf, &info) == 0 && S_ISLNK(info.st_mode)) return FileError("write", ELOOP);
  return {};
}

common::Status WriteInPlace(std::string_view bytes) {
  if (auto refused = RefuseSymlink(); !refused.ok()) return refused;
  const int fd = ::open(kResolvConf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return FileError("open", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return FileError("write", err);
    }
    done += static_cast<std::size_t>(n);
  }
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return FileError("fsync", err);
  return {};
}

common::Status KeepOriginal() {
  if (common::GetPath("data").empty()) return common::Error("keep resolv.conf: no data folder");
  if (Exists(KeptOriginal()) || Exists(KeptAbsence())) return {};
  if (auto refused = RefuseSymlink(); !refused.ok()) return refused;
  if (auto made = common::CreateFolders(KeptOriginal().parent_path(), 0700); !made.ok()) return made;
  auto original = common::ReadWholeFile(kResolvConf);
  if (!original.ok() && original.error().Errno() == ENOENT) {
    return common::WriteFileAtomically(KeptAbsence(), "", 0600);
  }
  if (!original.ok()) return original.error();
  return common::WriteFileAtomically(KeptOriginal(), *original, 0600);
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

class ResolvConfBackend final : public DnsBackend {
 public:
  common::Status SetServers(std::uint32_t, Family family, const std::vector<std::string>& servers) override {
    const bool already_ours = Exists(KeptOriginal()) || Exists(KeptAbsence());
    if (auto kept = KeepOriginal(); !kept.ok()) return kept;
    const Family other = family == Family::IPv4 ? Family::IPv6 : Family::IPv4;
    const std::vector<std::string> others = already_ours ? CurrentServers(other) : std::vector<std::string>{};
    const std::string ours =
        family == Family::IPv4 ? NameserverLines(servers, others) : NameserverLines(others, servers);
    if (auto kept = common::WriteFileAtomically(KeptOurs(), ours, 0600); !kept.ok()) return kept;
    return WriteInPlace(ours);
  }

  common::Status Revert(std::uint32_t) override {
    auto restored = RestoreKeptResolvConf();
    if (!restored.ok()) return restored.error();
    return {};
  }

  // Programs read the file afresh; there is no cache to drop.
  common::Status FlushCache() override { return {}; }

  std::unique_ptr<DnsSettingsGuard> Guard(std::uint32_t) override;
};

// Takes the file back after every rewrite by another program while it lives.
class ResolvConfGuard final : public DnsSettingsGuard {
 public:
  explicit ResolvConfGuard(std::unique_ptr<FileChangeWatch> watch) : watch_(std::move(watch)) {}

 private:
  std::unique_ptr<FileChangeWatch> watch_;
};

std::unique_ptr<DnsSettingsGuard> ResolvConfBackend::Guard(std::uint32_t) {
  auto watch = FileChangeWatch::Start(
      kResolvConf,
      [] {
        if (auto reclaimed = ReclaimResolvConf(); !reclaimed.ok()) {
          log::Warn("[windows-dns] could not take /etc/resolv.conf back: %v", reclaimed.error());
        }
      },
      "dns-guard");
  if (!watch.ok()) {
    log::Warn("[windows-dns] cannot watch /etc/resolv.conf for rewrites: %v", watch.error());
    return nullptr;
  }
  return std::make_unique<ResolvConfGuard>(std::move(*watch));
}

// Whether the file now differs from the bytes we last wrote: another program wrote (or removed) it since.
bool WrittenByAnother() {
  auto ours = common::ReadWholeFile(KeptOurs());
  if (!ours.ok()) return false;
  auto current = common::ReadWholeFile(kResolvConf);
  return !current.ok() || *current != *ours;
}

// Drops every record of the file: once it is back (or left to another program), nothing is to restore.
void ForgetRecords() {
  std::error_code ignored;
  std::filesystem::remove(KeptOriginal(), ignored);
  std::filesystem::remove(KeptAbsence(), ignored);
  std::filesystem::remove(KeptOurs(), ignored);
}

}  // namespace

std::unique_ptr<DnsBackend> MakeResolvConfBackend() {
  return std::make_unique<ResolvConfBackend>();
}

common::Status KeepResolvConfOriginal() {
  return KeepOriginal();
}

common::Status ReclaimResolvConf() {
  if (common::GetPath("data").empty() || !WrittenByAnother()) return {};
  auto ours = common::ReadWholeFile(KeptOurs());
  if (!ours.ok()) return ours.error();
  if (auto refused = RefuseSymlink(); !refused.ok()) {
    log::Warn("[windows-dns] /etc/resolv.conf was replaced by a symbolic link; leaving it as it is");
    return refused;
  }
  // Theirs becomes the file to restore: the new record is in place before the old one goes, and the
  // restore prefers a kept original over a kept absence.
  auto theirs = common::ReadWholeFile(kResolvConf);
  std::error_code ignored;
  if (!theirs.ok() && theirs.error().Errno() == ENOENT) {
    if (auto kept = common::WriteFileAtomically(KeptAbsence(), "", 0600); !kept.ok()) return kept;
    std::filesystem::remove(KeptOriginal(), ignored);
  } else if (!theirs.ok()) {
    return theirs.error();
  } else {
    if (auto kept = common::WriteFileAtomically(KeptOriginal(), *theirs, 0600); !kept.ok()) return kept;
    std::filesystem::remove(KeptAbsence(), ignored);
  }
  log::Info(
      "[windows-dns] /etc/resolv.conf was rewritten by another program: kept as the one to restore, "
      "our servers written again");
  return WriteInPlace(*ours);
}

common::Result<bool> RestoreKeptResolvConf() {
  if (common::GetPath("data").empty()) return false;
  if (!Exists(KeptOriginal()) && !Exists(KeptAbsence())) {
    ForgetRecords();
    return false;
  }
  if (WrittenByAnother()) {
    // Newer than ours: it stays, and so does what the other program meant by it.
    ForgetRecords();
    log::Info("[windows-dns] /etc/resolv.conf was rewritten by another program since ours: left as it is");
    return true;
  }
  if (!Exists(KeptOriginal()) && Exists(KeptAbsence())) {
    if (auto refused = RefuseSymlink(); !refused.ok()) return refused.error();
    if (::unlink(kResolvConf) != 0 && errno != ENOENT) return FileError("remove", errno);
    ForgetRecords();
    log::Info("[windows-dns] restored the original /etc/resolv.conf (there was none)");
    return true;
  }
  auto original = common::ReadWholeFile(KeptOriginal());
  if (!original.ok()) return original.error();
  if (auto written = WriteInPlace(*original); !written.ok()) return written.error();
  // Removed only once the original is back, so a crash in between restores it again at the next start.
  ForgetRecords();
  log::Info("[windows-dns] restored the original /etc/resolv.conf");
  return true;
}

}  // namespace zelto::platform::linux_backend
