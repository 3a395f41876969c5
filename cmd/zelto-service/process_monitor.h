// Watches one process by name (the desktop program) and runs the registered callbacks each time it goes
// from running to gone; the watch goes on afterwards, so a desktop program started again is watched again.
// A process never seen running is never reported lost (the service usually starts before the desktop).
// Log tag "[process-monitor]".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"

namespace zelto::cmd {

using processLostCallback = std::function<void()>;
// Whether a process of that name runs; a failed look is an error, never a loss.
using ProcessLookup = std::function<common::Result<bool>(std::string_view name)>;

struct ProcessMonitorTimings {
  std::chrono::milliseconds interval{5000};
  std::chrono::milliseconds callback_limit{5000};
  std::chrono::milliseconds stop_wait{5000};
};

// The look at the task list and the callbacks run on `blocking`, the callbacks' time limits on `network`.
// Both outlive the monitor.
struct ProcessMonitorThreads {
  boost::asio::any_io_executor network;
  common::BlockingPool* blocking = nullptr;
};

class ProcessMonitor {
 public:
  ProcessMonitor(ProcessLookup lookup, ProcessMonitorThreads threads, ProcessMonitorTimings timings = {});
  ~ProcessMonitor();  // stops the watch
  ProcessMonitor(const ProcessMonitor&) = delete;
  ProcessMonitor& operator=(const ProcessMonitor&) = delete;

  // Registers `callback`; the first valid call fixes the name and starts the watch.
  void OnProcessLost(std::string_view name, processLostCallback callback);
  // Stops the watch and waits (at most the stop wait) for callbacks in flight.
  void Stop();

 private:
  struct CallbackRun;
  void Look();
  void NotifyCallbacks();
  void RunCallback(std::size_t index, processLostCallback callback);
  void Settle(CallbackRun& run, bool completed);

  const ProcessLookup lookup_;
  const ProcessMonitorTimings timings_;
  const boost::asio::any_io_executor network_;
  common::BlockingPool& blocking_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string name_;
  std::vector<processLostCallback> callbacks_;
  bool started_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  int callbacks_in_flight_ = 0;  // neither finished nor past their limit
  bool seen_ = false;            // by the looks, which never overlap
  std::unique_ptr<common::PeriodicJob> looks_;
};

// Looks in /proc for a process whose name is exactly `name` without a trailing ".exe" (letter case of the
// ending ignored). Error: "process name is empty".
common::Result<bool> isProcessRunning(std::string_view name);

// OnProcessLost of the service's monitor (built by its desktop process monitor stage, on isProcessRunning);
// its stop is the monitor's end.
void onProcessLost(std::string_view name, processLostCallback callback);

}  // namespace zelto::cmd
