/*
 * Reads RLIMIT_NOFILE and calls setrlimit only when the soft limit is below the hard one, raising
 * soft to hard; both pairs are returned. With soft 64, the after pair becomes hard/hard, and
 * limits that are already equal come back unchanged.
 */
#include "cmd/zelto-service/file_limit.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace zelto::cmd {
namespace {

common::Error LimitError(const char* call) {
  // errno is saved first because building the message may change it.
  const int err = errno;
  return common::Error(std::string(call) + ": " + std::strerror(err)).WithErrno(err);
}

}  // namespace

common::Result<RaisedFileLimit> RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return LimitError("getrlimit");
  RaisedFileLimit raised{{files.rlim_cur, files.rlim_max}, {files.rlim_cur, files.rlim_max}};
  if (files.rlim_cur == files.rlim_max) return raised;
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) return LimitError("setrlimit");
  raised.after.soft = files.rlim_cur;
  return raised;
}

}  // namespace zelto::cmd
