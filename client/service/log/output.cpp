#include "client/service/log/output.h"

#include <cerrno>
#include <cstdio>

namespace zelto::log {

common::Status StreamOutput::Write(std::string_view record) {
  // Through stdio, so records keep their order with the lines other parts print to the same stream;
  // flushed at once because standard output is fully buffered when it is the journal.
  flockfile(stream_);
  const bool complete = fwrite_unlocked(record.data(), 1, record.size(), stream_) == record.size();
  const bool flushed = fflush_unlocked(stream_) == 0;
  const int err = errno;
  funlockfile(stream_);
  if (!complete || !flushed) return common::PathError("write", name_, err);
  return {};
}

void StreamOutput::Sync() {
  std::fflush(stream_);
}

}  // namespace zelto::log
