/*
 * Keeps an append-only journal at whatever path `locate_` answers on each call, so the file can
 * appear once a place for it exists; an empty path makes Record, Load and Clear do nothing. Record
 * appends one space-separated line and syncs it, cutting the file back to its old length when the
 * line did not fully reach the disk. Load splits each line into exactly three words and drops any
 * other line. Clear deletes the file.
 */
#include "client/service/core/route/change_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/service/common/format.h"
#include "client/service/common/paths.h"

namespace zelto::route {
namespace {

// A word has no space, tab or line break, and is not empty, so Load's whitespace split gets back
// exactly the three fields Record wrote.
bool IsWord(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') return false;
  }
  return true;
}

}  // namespace

ChangeJournal::ChangeJournal(std::function<std::filesystem::path()> locate) : locate_(std::move(locate)) {}

common::Status ChangeJournal::Record(const JournalEntry& entry) {
  const std::filesystem::path path = locate_();
  if (path.empty()) return {};
  if (!IsWord(entry.kind) || !IsWord(entry.key) || !IsWord(entry.original)) {
    return common::Error("journal entry with white space");
  }
  const std::string line = entry.kind + " " + entry.key + " " + entry.original + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return common::Errorf("open %s: %s", path.string(), std::strerror(errno));
  // The end before the write: with O_APPEND the line lands there, so truncating to `before`
  // removes a partial line.
  const off_t before = ::lseek(fd, 0, SEEK_END);
  const ssize_t n = ::write(fd, line.data(), line.size());
  // A short write sets no errno, so ENOSPC is reported: 10 of 20 bytes written reads as "No space
  // left on device".
  const int write_error = n < 0 ? errno : ENOSPC;  // a short write: the disk is full
  const bool written = n == static_cast<ssize_t>(line.size());
  const bool synced = written && ::fsync(fd) == 0;
  const int error = written ? errno : write_error;
  // A part of a line would join the next entry into one that no start could read.
  if (!synced && before >= 0) (void)!::ftruncate(fd, before);
  ::close(fd);
  if (!synced) return common::Errorf("write %s: %s", path.string(), std::strerror(error));
  return {};
}

std::vector<JournalEntry> ChangeJournal::Load() const {
  std::vector<JournalEntry> entries;
  const std::filesystem::path path = locate_();
  if (path.empty()) return entries;
  // A missing file leaves the stream failed, so the loop never runs and no entries come back.
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    JournalEntry entry;
    std::string extra;
    // A torn last line (the process died while writing it) is skipped.
    if (words >> entry.kind >> entry.key >> entry.original && !(words >> extra)) entries.push_back(entry);
  }
  return entries;
}

void ChangeJournal::Clear() {
  const std::filesystem::path path = locate_();
  if (path.empty()) return;
  std::error_code ignored;
  // Errors are ignored, including a file that is not there.
  std::filesystem::remove(path, ignored);
}

std::filesystem::path DefaultJournalPath() {
  if (!common::IsInitialized()) return {};
  return common::JoinPath("data", "network_changes.journal");
}

}  // namespace zelto::route
