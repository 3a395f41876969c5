#include "client/service/log/output.h"

#include <cerrno>
#include <cstdio>

namespace zelto::log {

common::Status StdoutOutput::Write(std::string_view record) {
  // Through stdio, so records keep their order with the lines other parts print to standard output;
  // flushed at once because standard output is fully buffered when it is the journal.
  flockfile(stdout);
  const bool complete = fwrite_unlocked(record.data(), 1, record.size(), stdout) == record.size();
  const bool flushed = fflush_unlocked(stdout) == 0;
  const int err = errno;
  funlockfile(stdout);
  if (!complete || !flushed) return common::PathError("write", "/dev/stdout", err);
  return {};
}

void StdoutOutput::Sync() {
  std::fflush(stdout);
}

}  // namespace zelto::log
