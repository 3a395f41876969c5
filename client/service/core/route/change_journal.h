// The record of changes the service made to the machine that would outlive a killed process: each entry is
// written (and synced) before the change is made, so the next start can undo what a kill left behind.
// One line per entry: "<kind> <key> <original value>".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::route {

struct JournalEntry {
  std::string kind;  // "rp_filter"
  std::string key;   // the interface name
  std::string original;
};

class ChangeJournal {
 public:
  // `locate` answers the journal file, or an empty path while there is no place for it (no data folder).
  explicit ChangeJournal(std::function<std::filesystem::path()> locate);

  // Appends the entry and syncs the file. Keys and values hold no white space.
  common::Status Record(const JournalEntry& entry);
  // The entries in the order they were made; none without a journal.
  std::vector<JournalEntry> Load() const;
  // Everything has been undone.
  void Clear();

 private:
  std::function<std::filesystem::path()> locate_;
};

// The service's journal: "network_changes.journal" in the data folder once that is fixed.
std::filesystem::path DefaultJournalPath();

}  // namespace zelto::route
