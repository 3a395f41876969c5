// What this service keeps about /etc/resolv.conf while it has the file: one record in the data folder,
// replaced whole by a rename, so a crash leaves either the record before a step or the one after it.
#pragma once

#include <optional>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/platform/linux/resolver_file.h"

namespace zelto::platform::linux_backend {

struct ResolverRecord {
  ResolverFile original;                 // what goes back at the end
  std::optional<std::string> ours;       // the bytes of our last write; none before the first
  std::optional<std::string> under_way;  // a write begun and maybe cut short: the bytes it was writing
  // Read from the older layout, whose marker of a write under way did not say which bytes it was writing:
  // ours, or the original a restore was putting back.
  bool under_way_may_be_original = false;
  bool newer_unsaved = false;  // a newer original seen while connected did not fit in the record
};

// The kept record; none when nothing is kept. Records of the older layout (one file per part) are read
// once and moved into the record. A record that cannot be read (damaged, or a later version's) is moved
// aside to the first free UnreadableRecordPath with a warning, never over an earlier one (the first may hold
// the user's original); past kUnreadableRecordsKept it is removed, and the warning says so. Nothing is kept
// then.
common::Result<std::optional<ResolverRecord>> LoadResolverRecord();

// Replaces the record; makes its folder first.
common::Status SaveResolverRecord(const ResolverRecord& record);

// Drops the record: nothing is to be put back.
void ForgetResolverRecord();

// The record's file (for tests and messages).
std::filesystem::path ResolverRecordPath();

// How many records that could not be read are kept aside at most.
inline constexpr int kUnreadableRecordsKept = 8;

// Where the `number`th record that could not be read (1 to kUnreadableRecordsKept) is kept, beside the
// record, for a person to look at.
std::filesystem::path UnreadableRecordPath(int number = 1);

// Whether `current` is a file of ours: the bytes of our last write, or a part of a write cut short (empty,
// or a prefix of the bytes it was writing; for a record of the older layout also a prefix of the original,
// which a restore may have been writing). Anything else is another program's.
bool HoldsOurWrite(const ResolverRecord& record, const ResolverFile& current);

}  // namespace zelto::platform::linux_backend
