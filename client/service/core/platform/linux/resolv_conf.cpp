// DNS servers written into /etc/resolv.conf. The original is kept in the data folder first (a file's bytes,
// a symbolic link's target text, or its absence) and put back exactly, also by the next start after a run
// that was killed. The bytes we wrote are kept too: only a file that holds them, or a part of a write of
// ours that a crash cut short, is ours to put back; any other file was written by another program (a DHCP
// client, a network manager) after us and stays.
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "client/service/common/paths.h"
#include "client/service/core/platform/address_text.h"
#include "client/service/core/platform/linux/dns_backend.h"
#include "client/service/core/platform/linux/file_change_watch.h"
#include "client/service/core/platform/linux/resolver_file.h"
#include "client/service/core/platform/linux/resolver_record.h"
#include "client/service/core/platform/linux/take_back_bound.h"
#include "client/service/log/log.h"

namespace zelto::platform::linux_backend {
namespace {

// Writes of our servers that another program's file may pre-empt before the set-up gives up.
constexpr int kWriteAttempts = 3;

bool IsOurs(const ResolverRecord& record, const ResolverFile& current) {
  return record.ours && current == ResolverFile{ResolverFile::Kind::kFile, *record.ours};
}

// Marks the record's write under way, saved with the rest of the record in one step. `required`: a write
// that the record must know of before it starts (our first bytes); otherwise a failure only weakens the
// repair of a crash in the middle, and the write goes ahead.
WriteUnderWay RecordedWrite(ResolverRecord& record, const ResolverFile& wanted, bool required) {
  return {
      [&record, &wanted, required]() -> common::Status {
        if (wanted.kind == ResolverFile::Kind::kFile) {
          record.under_way = wanted.bytes;
          record.under_way_may_be_original = false;  // known now
        }
        auto saved = SaveResolverRecord(record);
        if (saved.ok() || required) return saved;
        log::Warn("[windows-dns] could not record the rewrite of /etc/resolv.conf under way: %v",
                  saved.error());
        return {};
      },
      [&record] {
        record.under_way.reset();
        (void)SaveResolverRecord(record);
      },
  };
}

// Ends a write that went through: the record no longer has one under way.
void WriteEnded(ResolverRecord& record) {
  if (!record.under_way) return;
  record.under_way.reset();
  if (auto saved = SaveResolverRecord(record); !saved.ok()) {
    log::Warn("[windows-dns] could not record the end of a rewrite of /etc/resolv.conf: %v", saved.error());
  }
}

common::Status KeepOriginal() {
  if (common::GetPath("data").empty()) return common::Error("keep resolv.conf: no data folder");
  auto kept = LoadResolverRecord();
  if (!kept.ok()) return kept.error();
  if (*kept) return {};
  auto original = LookAtResolverFile();
  if (!original.ok()) return original.error();
  ResolverRecord record;
  record.original = original->content();
  return SaveResolverRecord(record);
}

// The nameserver lines of a file we wrote, split by family.
std::vector<std::string> ServersIn(const std::string& content, Family family) {
  std::vector<std::string> servers;
  std::istringstream lines(content);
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

// Puts back `newer` when given (an original seen while connected that could not be saved), else the kept
// original, over a file of ours only.
common::Result<bool> Restore(const std::optional<ResolverFile>& newer, const ResolverWriteFaults& faults) {
  if (common::GetPath("data").empty()) return false;
  auto kept = LoadResolverRecord();
  if (!kept.ok()) return kept.error();
  if (!*kept || (!(*kept)->ours && !newer)) {  // nothing of ours was ever written
    ForgetResolverRecord();
    return false;
  }
  ResolverRecord record = std::move(**kept);
  auto seen = LookAtResolverFile();
  if (!seen.ok()) return seen.error();
  if (!HoldsOurWrite(record, seen->content())) {
    // Newer than ours: it stays, and so does what the other program meant by it.
    ForgetResolverRecord();
    log::Info("[windows-dns] /etc/resolv.conf was rewritten by another program since ours: left as it is");
    return true;
  }
  if (!IsOurs(record, seen->content())) {
    log::Warn(
        "[windows-dns] /etc/resolv.conf holds a write of ours that did not finish: putting the original "
        "back");
  }
  if (!newer && record.newer_unsaved) {
    log::Warn(
        "[windows-dns] a newer /etc/resolv.conf seen while connected could not be saved: putting back the "
        "older original");
  }
  const ResolverFile original = newer ? *newer : record.original;
  auto put = PutInPlaceOf(*seen, original, RecordedWrite(record, original, false), faults);
  if (!put.ok()) return put.error();
  // Forgotten only once the original is back, so a crash in between restores it again at the next start.
  ForgetResolverRecord();
  if (*put == Placed::kReplacedMeanwhile) {
    log::Info(
        "[windows-dns] /etc/resolv.conf was replaced by another program while ours went: left as it is");
    return true;
  }
  log::Info(original.kind == ResolverFile::Kind::kAbsent
                ? "[windows-dns] restored the original /etc/resolv.conf (there was none)"
                : "[windows-dns] restored the original /etc/resolv.conf");
  return true;
}

// Writes our servers of `family` (with those of the other family already in our file) over the file.
// Whatever else is there is the original to put back: a file another program put in place while ours was
// being written becomes the original in turn, and ours goes over it.
common::Status WriteServers(Family family, const std::vector<std::string>& servers,
                            const ResolverWriteFaults& faults) {
  if (common::GetPath("data").empty()) return common::Error("keep resolv.conf: no data folder");
  auto kept = LoadResolverRecord();
  if (!kept.ok()) return kept.error();
  bool known = kept->has_value();
  ResolverRecord record = kept->value_or(ResolverRecord{});
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    auto seen = LookAtResolverFile();
    if (!seen.ok()) return seen.error();
    const bool ours = known && HoldsOurWrite(record, seen->content());
    if (!ours) record.original = seen->content();
    // The other family's servers are those of our last write, whoever's file is on disk now.
    const Family other = family == Family::IPv4 ? Family::IPv6 : Family::IPv4;
    const auto others = record.ours ? ServersIn(*record.ours, other) : std::vector<std::string>{};
    const ResolverFile wanted{ResolverFile::Kind::kFile, family == Family::IPv4
                                                             ? NameserverLines(servers, others)
                                                             : NameserverLines(others, servers)};
    const auto last_ours = std::exchange(record.ours, wanted.bytes);
    auto placed = PutInPlaceOf(*seen, wanted, RecordedWrite(record, wanted, true), faults);
    if (!placed.ok()) {
      record.ours = last_ours;
      return placed.error();
    }
    WriteEnded(record);
    if (*placed == Placed::kDone) return {};
    known = true;
  }
  return common::Error("write resolv.conf: replaced by another program at every attempt").WithErrno(EAGAIN);
}

class ResolvConfBackend final : public DnsBackend {
 public:
  explicit ResolvConfBackend(ResolverWriteFaults faults) : faults_(std::move(faults)) {}

  common::Status SetServers(std::uint32_t, Family family, const std::vector<std::string>& servers) override {
    return WriteServers(family, servers, faults_);
  }

  common::Status Revert(std::uint32_t) override {
    auto restored = Restore(std::nullopt, faults_);
    if (!restored.ok()) return restored.error();
    return {};
  }

  // Programs read the file afresh; there is no cache to drop.
  common::Status FlushCache() override { return {}; }

  std::unique_ptr<DnsSettingsGuard> Guard(std::uint32_t) override;

 private:
  ResolverWriteFaults faults_;
};

int WholeSeconds(std::chrono::milliseconds duration) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Takes the file back after every rewrite by another program while it lives. A program that keeps undoing
// our take-backs is left its file (TakeBackBound) until it has been quiet for a while; then it is taken
// back again.
class ResolvConfGuard final : public DnsSettingsGuard {
 public:
  explicit ResolvConfGuard(ResolverWriteFaults faults) : faults_(std::move(faults)) {}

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
    if (auto kept = LoadResolverRecord(); kept.ok() && *kept) {
      ResolverRecord record = std::move(**kept);
      record.original = *unsaved_;
      record.newer_unsaved = false;
      if (SaveResolverRecord(record).ok()) return;  // room again: the revert puts it back
    }
    if (auto restored = Restore(unsaved_, faults_); !restored.ok()) {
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
    if (common::GetPath("data").empty()) return;
    auto kept = LoadResolverRecord();
    auto seen = LookAtResolverFile();
    if (!kept.ok() || !seen.ok()) {
      log::Warn("[windows-dns] could not take /etc/resolv.conf back: %v",
                kept.ok() ? seen.error() : kept.error());
      return;
    }
    if (!*kept || !(*kept)->ours || IsOurs(**kept, seen->content())) return;
    ResolverRecord& record = **kept;
    const ResolverFile ours{ResolverFile::Kind::kFile, *record.ours};
    if (HoldsOurWrite(record, seen->content())) {
      // A write of ours that failed half-way: not another program's file, only ours to finish.
      auto written = PutInPlaceOf(*seen, ours, RecordedWrite(record, ours, false), faults_);
      if (!written.ok()) {
        log::Warn("[windows-dns] could not finish writing /etc/resolv.conf: %v", written.error());
        return;
      }
      WriteEnded(record);
      return;
    }
    KeepAsOriginal(record, seen->content());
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
    auto written = PutInPlaceOf(*seen, ours, RecordedWrite(record, ours, false), faults_);
    if (!written.ok()) {
      log::Warn("[windows-dns] could not take /etc/resolv.conf back: %v", written.error());
      return;
    }
    WriteEnded(record);
    if (*written == Placed::kReplacedMeanwhile) return;  // the watch sees that change too: taken back then
    bound_.TookBack(FileChangeWatch::Clock::now());
    log::Info(
        "[windows-dns] /etc/resolv.conf was rewritten by another program: kept as the one to restore, "
        "our servers written again");
  }

  // Theirs becomes the file to restore; where the data folder cannot hold it, it is held here until the stop.
  void KeepAsOriginal(ResolverRecord& record, const ResolverFile& theirs) {
    ResolverFile older = std::exchange(record.original, theirs);
    record.newer_unsaved = false;
    auto kept = SaveResolverRecord(record);
    if (kept.ok()) {
      unsaved_.reset();
      return;
    }
    record.original = std::move(older);
    record.newer_unsaved = true;
    (void)SaveResolverRecord(record);
    unsaved_ = theirs;
    log::Warn(
        "[windows-dns] the rewritten /etc/resolv.conf could not be saved (%v): it is put back at stop, but a "
        "repair after a kill would put back the older original",
        kept.error());
  }

  const ResolverWriteFaults faults_;
  std::mutex mutex_;
  std::optional<ResolverFile> unsaved_;
  TakeBackBound bound_{TakeBackBound::Configured()};
  std::unique_ptr<FileChangeWatch> watch_;  // last: its thread ends before the state above goes
};

std::unique_ptr<DnsSettingsGuard> ResolvConfBackend::Guard(std::uint32_t) {
  auto guard = std::make_unique<ResolvConfGuard>(faults_);
  if (auto started = guard->Start(); !started.ok()) {
    log::Warn("[windows-dns] cannot watch /etc/resolv.conf for rewrites: %v", started.error());
    return nullptr;
  }
  return guard;
}

}  // namespace

std::unique_ptr<DnsBackend> MakeResolvConfBackend(ResolverWriteFaults faults) {
  return std::make_unique<ResolvConfBackend>(std::move(faults));
}

common::Status KeepResolvConfOriginal() {
  return KeepOriginal();
}

common::Result<bool> RestoreKeptResolvConf() {
  return Restore(std::nullopt, {});
}

}  // namespace zelto::platform::linux_backend
