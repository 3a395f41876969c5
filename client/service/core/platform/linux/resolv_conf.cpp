// DNS servers written into /etc/resolv.conf. The original is kept in the data folder first (a file's bytes,
// a symbolic link's target text, or its absence) and put back exactly, also by the next start after a run
// that was killed. The bytes we wrote are kept too: a file that differs from them was written by another
// program (a DHCP client, a network manager) after us, and is never overwritten by the restore, unless our
// own write of it never finished.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "client/service/common/paths.h"
#include "client/service/core/platform/address_text.h"
#include "client/service/core/platform/linux/dns_backend.h"
#include "client/service/core/platform/linux/file_change_watch.h"
#include "client/service/core/platform/linux/resolver_file.h"
#include "client/service/core/platform/linux/take_back_bound.h"
#include "client/service/log/log.h"

namespace zelto::platform::linux_backend {
namespace {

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
  if (auto put = PutResolverFileInPlace(original, UnfinishedWrite()); !put.ok()) return put.error();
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
    return WritePlainResolverFile(ours, UnfinishedWrite(), between_truncate_and_sync_);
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

int WholeSeconds(std::chrono::milliseconds duration) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Takes the file back after every rewrite by another program while it lives. A program that keeps undoing
// our take-backs is left its file (TakeBackBound) until it has been quiet for a while; then it is taken
// back again.
class ResolvConfGuard final : public DnsSettingsGuard {
 public:
  common::Status Start() {
    auto watch = FileChangeWatch::Start(
        kResolvConf, [this](const FileChangeWatch::Wake& wake) { return OnWake(wake); }, "dns-guard");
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
  // After a change, or when the quiet period the bound waits for has passed: then the file is looked at
  // afresh, as after a change.
  std::optional<FileChangeWatch::Clock::time_point> OnWake(const FileChangeWatch::Wake& wake) {
    std::lock_guard lock(mutex_);
    const auto now = FileChangeWatch::Clock::now();
    if (wake.changed) {
      OnChange(wake.first_change, now);
    } else if (bound_.Rearm(now)) {
      log::Info("[windows-dns] /etc/resolv.conf left alone by the other program for %d s: taking it back",
                WholeSeconds(bound_.limits().quiet_for));
      OnChange(now, now);
    }
    return bound_.RetakeAt();
  }

  void OnChange(FileChangeWatch::Clock::time_point first_change, FileChangeWatch::Clock::time_point now) {
    if (common::GetPath("data").empty() || !WrittenByAnother()) return;
    auto theirs = ReadResolverFile();
    auto ours = common::ReadWholeFile(KeptOurs());
    if (!theirs.ok() || !ours.ok()) {
      log::Warn("[windows-dns] could not take /etc/resolv.conf back: %v",
                theirs.ok() ? ours.error() : theirs.error());
      return;
    }
    if (Exists(UnfinishedWrite())) {
      // A write of ours that failed half-way: not another program's file, only ours to finish.
      if (auto written = WritePlainResolverFile(*ours, UnfinishedWrite()); !written.ok()) {
        log::Warn("[windows-dns] could not finish writing /etc/resolv.conf: %v", written.error());
      }
      return;
    }
    KeepAsOriginal(*theirs);
    switch (bound_.OnForeignChange(first_change, now)) {
      case TakeBackBound::Answer::kTakeBack:
        break;
      case TakeBackBound::Answer::kGiveUp:
        log::Warn(
            "[windows-dns] another program keeps rewriting /etc/resolv.conf: taken back %d times within "
            "%d s, now left to it and kept as the one to restore. Names may not go through the VPN while "
            "that program (a network manager, resolvconf, a DHCP client) manages the file.",
            bound_.limits().fights_at_most, WholeSeconds(bound_.limits().fight_window));
        return;
      case TakeBackBound::Answer::kLeave:
        return;
    }
    if (auto written = WritePlainResolverFile(*ours, UnfinishedWrite()); !written.ok()) {
      log::Warn("[windows-dns] could not take /etc/resolv.conf back: %v", written.error());
      return;
    }
    bound_.TookBack(FileChangeWatch::Clock::now());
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

  std::mutex mutex_;
  std::optional<ResolverFile> unsaved_;
  TakeBackBound bound_{TakeBackBound::Configured()};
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
