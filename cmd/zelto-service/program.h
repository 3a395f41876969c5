// The service body: brings up the service's modules (Service) on a start-up task of its own, and takes them
// down again on request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "cmd/zelto-service/service.h"

namespace zelto::cmd {

class Program {
 public:
  // `passed`: the listening sockets the service manager handed over, which the servers serve on. A failed
  // start ends the process with code 1, not before `failed_start_exit` (ExitProcessNotBefore).
  explicit Program(platform::PassedListeners passed = {},
                   std::chrono::steady_clock::time_point failed_start_exit = {})
      : failed_start_exit_(failed_start_exit), service_(std::move(passed)) {}
  // Stops the service.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the start-up task and returns at once.
  void Start();
  // Stops the HTTP interface, then the modules in reverse order. Waits for start-up to finish first, so that
  // nothing is torn down while it is still being built.
  void Stop();
  // Runs `job` on the blocking pool once start-up is done (a panic there takes the crash path).
  void Post(std::function<void()> job);

 private:
  void Run();
  void AwaitStartUp();

  const std::chrono::steady_clock::time_point failed_start_exit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool serving_ = false;  // start-up has finished
  Service service_;
  std::thread start_up_;
};

}  // namespace zelto::cmd
