#include "cmd/zelto-service/stop_watchdog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "client/service/common/thread_pools.h"
#include "client/service/core/debug/thread_list.h"
#include "client/service/log/log.h"
#include "cmd/zelto-service/exit_process.h"

namespace zelto::cmd {

std::string OtherThreadNames() {
  const int self = static_cast<int>(::syscall(SYS_gettid));
  std::string names;
  for (const debug::ThreadInfo& thread : debug::ListThreads()) {
    if (thread.id == self) continue;
    if (!names.empty()) names += ", ";
    names += thread.name;
  }
  return names;
}

StopWatchdog::StopWatchdog(std::chrono::milliseconds limit) {
  thread_ = std::thread([this, limit] {
    common::NameThisThread("stop-watchdog");
    std::unique_lock lock(mutex_);
    if (finished_.wait_for(lock, limit, [this] { return stop_done_; })) return;
    log::Error("Stop did not finish within %ds; threads still running: %s",
               static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
               OtherThreadNames());
    ExitProcess(kHungStopExitCode);
  });
}

StopWatchdog::~StopWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stop_done_ = true;
  }
  finished_.notify_all();
  thread_.join();
}

}  // namespace zelto::cmd
