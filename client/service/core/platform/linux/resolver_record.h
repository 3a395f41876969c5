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
  bool newer_unsaved = false;            // a newer original seen while connected did not fit in the record
};

// The kept record; none when nothing is kept. Records of the older layout (one file per part) are read
// once and moved into the record.
common::Result<std::optional<ResolverRecord>> LoadResolverRecord();

// Replaces the record; makes its folder first.
common::Status SaveResolverRecord(const ResolverRecord& record);

// Drops the record: nothing is to be put back.
void ForgetResolverRecord();

// The record's file (for tests and messages).
std::filesystem::path ResolverRecordPath();

// Whether `current` is a file of ours: the bytes of our last write, or a part of a write cut short (a
// prefix of the bytes it was writing, or of the original a restore was writing). Anything else is another
// program's.
bool HoldsOurWrite(const ResolverRecord& record, const ResolverFile& current);

}  // namespace zelto::platform::linux_backend
