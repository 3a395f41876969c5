// Guards the service's stop: a module whose stop hangs must not keep the process (and the machine's network
// settings) in limbo. Armed for the length of the stop; when the stop outlasts its limit, logs the threads
// still running and ends the process.
//
//   {
//     StopWatchdog watchdog;   // 30 s
//     service.Stop();
//   }                           // disarmed
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zelto::cmd {

// The names of this process's threads but the caller's, in thread-id order, comma-separated.
std::string OtherThreadNames();

class StopWatchdog {
 public:
  static constexpr std::chrono::seconds kDefaultLimit{30};
  static constexpr int kHungStopExitCode = 3;

  explicit StopWatchdog(std::chrono::milliseconds limit = kDefaultLimit);
  ~StopWatchdog();  // the stop has finished: disarms
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool stop_done_ = false;
  std::thread thread_;
};

}  // namespace zelto::cmd
