// The service body: brings up the core modules and the loopback HTTP interface on a task of its own, and
// takes them down again on request.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "client/service/core/control/http_server.h"

namespace zelto::cmd {

class Program {
 public:
  Program() = default;
  // Waits for the run task.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the run task and returns at once.
  void Start();
  // Stops the HTTP interface, then the core modules, and lets the run task end. Waits for start-up to
  // finish first, so that nothing is torn down while it is still being built.
  void Stop();
  // Runs `job` on the run task once start-up is done (a panic there takes the run task's crash path).
  void Post(std::function<void()> job);

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool serving_ = false;      // the run task has finished start-up
  bool exit_closed_ = false;  // set once by Stop; the run task waits for it
  std::deque<std::function<void()>> jobs_;
  std::unique_ptr<control::HTTPServer> http_server_;
  std::thread run_task_;
};

}  // namespace zelto::cmd
