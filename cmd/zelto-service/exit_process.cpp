/*
 * Ends the process with _exit, which skips stdio buffers, so the log and both standard streams are
 * flushed by hand first. The delayed form sleeps before doing the same.
 */
#include "cmd/zelto-service/exit_process.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "client/service/log/log.h"

namespace zelto::cmd {

void ExitProcess(int code) {
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void ExitProcessNotBefore(std::chrono::steady_clock::time_point not_before, int code) {
  std::this_thread::sleep_until(not_before);
  ExitProcess(code);
}

}  // namespace zelto::cmd
