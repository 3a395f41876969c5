/*
 * Keeps, in the data folder, what /etc/resolv.conf was before our change, the bytes we put there
 * and any write under way, so a later start can restore or repair it. Serialize and Parse turn a
 * ResolverRecord into length-prefixed fields after a versioned header; SaveResolverRecord writes
 * it atomically and LoadResolverRecord reads it back. A record that does not parse is moved aside
 * to a numbered name, or removed when every name is taken, and loading then answers no record.
 * With no record at all, the older layout of separate files is read, saved in the new form, and
 * only then removed.
 */
#include "client/service/core/platform/linux/resolver_record.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "client/service/common/paths.h"
#include "client/service/log/log.h"

namespace zelto::platform::linux_backend {
namespace {

// Parse refuses any text that does not begin with exactly these bytes, newline included.
constexpr std::string_view kHeader = "zelto resolv.conf record 1\n";

std::filesystem::path InNetworkFolder(const char* name) {
  return common::JoinPath("data", "network", name);
}

// The kind names of the record, indexed by ResolverFile::Kind.
constexpr std::array<std::string_view, 3> kKindNames = {"absent", "file", "link"};

// One field: "<name> <length>\n<bytes>\n".
void AppendField(std::string& text, std::string_view name, std::string_view bytes) {
  // The length, not a terminator, bounds the bytes, so they may hold spaces and newlines: ours
  // "a\nb" becomes "ours 3\na\nb\n".
  text.append(name).append(" ").append(std::to_string(bytes.size())).append("\n");
  text.append(bytes).append("\n");
}

std::string Serialize(const ResolverRecord& record) {
  std::string text(kHeader);
  AppendField(text, "original-" + std::string(kKindNames[static_cast<int>(record.original.kind)]),
              record.original.bytes);
  if (record.ours) AppendField(text, "ours", *record.ours);
  if (record.under_way) AppendField(text, "under-way", *record.under_way);
  // The flag is written only beside an under-way field; Parse sets it whenever it is present.
  if (record.under_way && record.under_way_may_be_original)
    AppendField(text, "under-way-may-be-original", "");
  if (record.newer_unsaved) AppendField(text, "newer-unsaved", "");
  return text;
}

common::Error Malformed(std::string_view why) {
  return common::Errorf("resolv.conf record %s: malformed (%s)", ResolverRecordPath().string(), why);
}

common::Result<ResolverRecord> Parse(std::string_view text) {
  if (!text.starts_with(kHeader)) return Malformed("header");
  text.remove_prefix(kHeader.size());
  ResolverRecord record;
  bool has_original = false;
  while (!text.empty()) {
    const auto line_end = text.find('\n');
    const auto space = text.find(' ');
    // A missing space gives npos, which is larger than any line end, so it fails here too.
    if (line_end == std::string_view::npos || space > line_end) return Malformed("field line");
    const std::string_view name = text.substr(0, space);
    std::size_t length = 0;
    const auto digits = text.substr(space + 1, line_end - space - 1);
    const auto [digits_end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error != std::errc() || digits_end != digits.data() + digits.size()) return Malformed("field length");
    text.remove_prefix(line_end + 1);
    // The bytes and their closing newline need length + 1 characters: with "abc\n" left, a length
    // of 3 passes and a length of 4 fails.
    if (length >= text.size() || text[length] != '\n') return Malformed("field bytes");
    std::string bytes(text.substr(0, length));
    text.remove_prefix(length + 1);
    // A field named twice keeps its last value.
    if (name == "ours") {
      record.ours = std::move(bytes);
    } else if (name == "under-way") {
      record.under_way = std::move(bytes);
    } else if (name == "under-way-may-be-original") {
      record.under_way_may_be_original = true;
    } else if (name == "newer-unsaved") {
      record.newer_unsaved = true;
    } else if (name.starts_with("original-")) {
      // Nine is the length of "original-", so "original-link" leaves "link".
      const auto kind = name.substr(9);
      std::size_t index = 0;
      while (index < kKindNames.size() && kKindNames[index] != kind) ++index;
      if (index == kKindNames.size()) return Malformed("original kind");
      record.original = {static_cast<ResolverFile::Kind>(index), std::move(bytes)};
      has_original = true;
    }  // an unknown field is a later version's addition: skipped
  }
  // A record without any original field is refused.
  if (!has_original) return Malformed("no original");
  return record;
}

// The older layout: the original as one of three files (a crash could leave two, the newer written last),
// our bytes, and empty markers for a write under way and a newer original not saved.
struct OlderRecords {
  // Each path is relative to where common::JoinPath roots "data".
  std::filesystem::path absent = InNetworkFolder("resolv.conf.absent");
  std::filesystem::path file = InNetworkFolder("resolv.conf.original");
  std::filesystem::path link = InNetworkFolder("resolv.conf.link");
  std::filesystem::path ours = InNetworkFolder("resolv.conf.ours");
  std::filesystem::path writing = InNetworkFolder("resolv.conf.writing");
  std::filesystem::path unsaved = InNetworkFolder("resolv.conf.unsaved");

  // Indexed by ResolverFile::Kind.
  std::array<const std::filesystem::path*, 3> originals() const { return {&absent, &file, &link}; }
  std::array<const std::filesystem::path*, 6> all() const {
    return {&absent, &file, &link, &ours, &writing, &unsaved};
  }
};

std::optional<timespec> ModifiedAt(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

common::Result<std::optional<ResolverRecord>> ReadOlderRecords(const OlderRecords& older) {
  // The newest original wins: the older one of a pair is what a crash did not get to remove.
  std::optional<ResolverFile::Kind> kind;
  timespec newest{};
  for (std::size_t index = 0; index < older.originals().size(); ++index) {
    const auto at = ModifiedAt(*older.originals()[index]);
    // Later is strict, so with equal times the first kind in absent, file, link order is kept.
    if (at && (!kind || Later(*at, newest))) {
      kind = static_cast<ResolverFile::Kind>(index);
      newest = *at;
    }
  }
  if (!kind) return std::optional<ResolverRecord>();
  ResolverRecord record;
  auto original = common::ReadWholeFile(*older.originals()[static_cast<int>(*kind)]);
  if (!original.ok()) return original.error();
  // An absent original keeps no bytes, whatever its marker file held.
  record.original = {*kind, *kind == ResolverFile::Kind::kAbsent ? std::string() : std::move(*original)};
  if (ModifiedAt(older.ours)) {
    auto ours = common::ReadWholeFile(older.ours);
    if (!ours.ok()) return ours.error();
    record.ours = std::move(*ours);
  }
  // The older marker did not say what was being written: our bytes, or (a restore) the original.
  if (ModifiedAt(older.writing)) {
    // With no bytes of ours, the under-way bytes are empty, and HoldsOurWrite then takes only an
    // empty file or a prefix of the original.
    record.under_way = record.ours.value_or("");
    record.under_way_may_be_original = true;
  }
  record.newer_unsaved = ModifiedAt(older.unsaved).has_value();
  return std::optional<ResolverRecord>(std::move(record));
}

void RemoveOlderRecords(const OlderRecords& older) {
  for (const auto* path : older.all()) {
    std::error_code ignored;
    // Failures are ignored: a file left behind is read again only while no new-layout record
    // exists.
    std::filesystem::remove(*path, ignored);
  }
}

// The first UnreadableRecordPath not taken; none when all are. The data folder is this instance's alone: a
// name found free stays free until the rename.
common::Result<std::optional<std::filesystem::path>> FreeUnreadableRecordPath() {
  for (int number = 1; number <= kUnreadableRecordsKept; ++number) {
    std::filesystem::path path = UnreadableRecordPath(number);
    struct stat info {};
    // Any entry, a link or folder included, takes the name.
    if (::lstat(path.c_str(), &info) == 0) continue;
    // An lstat failure other than a missing entry is an error, not a free name.
    if (errno != ENOENT) return common::PathError("lstat", path.string(), errno).WithErrno(errno);
    return std::optional<std::filesystem::path>(std::move(path));
  }
  return std::optional<std::filesystem::path>();
}

// A record this build cannot read would otherwise refuse every start until a person deletes it: it is
// kept aside for that person instead, and nothing counts as kept.
common::Status SetAsideUnreadable(const common::Error& why) {
  auto aside = FreeUnreadableRecordPath();
  if (!aside.ok()) return common::Errorf("%w; cannot move it aside: %v", why, aside.error());
  std::error_code failed;
  if (!*aside) {
    std::filesystem::remove(ResolverRecordPath(), failed);
    if (failed) {
      return common::Errorf("%w; cannot remove it: %s", why, failed.message()).WithErrno(failed.value());
    }
    log::Warn(
        "[windows-dns] %v: removed, as %d unreadable records are kept aside already (%s and beside it); "
        "/etc/resolv.conf is taken as it is now",
        why, kUnreadableRecordsKept, UnreadableRecordPath().string());
    return {};
  }
  // Renaming within the network folder keeps the unreadable bytes whole for the person who reads
  // them.
  std::filesystem::rename(ResolverRecordPath(), **aside, failed);
  if (failed) {
    return common::Errorf("%w; cannot move it aside to %s: %s", why, (*aside)->string(), failed.message())
        .WithErrno(failed.value());
  }
  log::Warn("[windows-dns] %v: moved aside to %s, /etc/resolv.conf is taken as it is now", why,
            (*aside)->string());
  return {};
}

}  // namespace

std::filesystem::path ResolverRecordPath() {
  return InNetworkFolder("resolv.conf.kept");
}

std::filesystem::path UnreadableRecordPath(int number) {
  const std::string name = "resolv.conf.kept.unreadable";
  // Number 1 has no suffix; number 2 gives "resolv.conf.kept.unreadable.2".
  return InNetworkFolder(number == 1 ? name.c_str() : (name + "." + std::to_string(number)).c_str());
}

common::Result<std::optional<ResolverRecord>> LoadResolverRecord() {
  auto text = common::ReadWholeFile(ResolverRecordPath());
  if (text.ok()) {
    auto record = Parse(*text);
    if (record.ok()) return std::optional<ResolverRecord>(std::move(*record));
    // Once set aside, loading answers no record rather than the parse error, so the start goes on.
    if (auto aside = SetAsideUnreadable(record.error()); !aside.ok()) return aside.error();
    return std::optional<ResolverRecord>();
  }
  // Only a missing record falls through to the older layout; any other read error is returned.
  if (text.error().Errno() != ENOENT) return text.error();
  const OlderRecords older;
  auto found = ReadOlderRecords(older);
  if (!found.ok() || !*found) return found;
  // Saving comes before removing the older files, so a crash in between leaves a readable record
  // either way, and the new record is then read first.
  if (auto saved = SaveResolverRecord(**found); !saved.ok()) return saved.error();
  RemoveOlderRecords(older);
  return found;
}

common::Status SaveResolverRecord(const ResolverRecord& record) {
  // The folder is made 0700 and the record 0600, readable by this service's user alone.
  if (auto made = common::CreateFolders(ResolverRecordPath().parent_path(), 0700); !made.ok()) return made;
  return common::WriteFileAtomically(ResolverRecordPath(), Serialize(record), 0600);
}

void ForgetResolverRecord() {
  std::error_code ignored;
  std::filesystem::remove(ResolverRecordPath(), ignored);
  // Both layouts are removed, so no older file is taken up again at a later load.
  RemoveOlderRecords(OlderRecords{});
}

bool HoldsOurWrite(const ResolverRecord& record, const ResolverFile& current) {
  if (current.kind != ResolverFile::Kind::kFile) return false;
  if (record.ours && current.bytes == *record.ours) return true;
  if (!record.under_way) return false;
  // A write cut short after the truncate leaves a prefix of the bytes under way; an empty file
  // counts too, as every string starts with the empty one.
  if (record.under_way->starts_with(current.bytes)) return true;
  // Under the older marker the write may have been a restore, so a prefix of a plain-file original
  // also counts as ours.
  return record.under_way_may_be_original && record.original.kind == ResolverFile::Kind::kFile &&
         record.original.bytes.starts_with(current.bytes);
}

}  // namespace zelto::platform::linux_backend
