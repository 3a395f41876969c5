// Runs one job on a thread of its own whenever asked. Requests made while the job runs are merged into
// one more run, so the job always sees the state of the latest request.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zelto::log {

class BackgroundJob {
 public:
  // `thread_name` (at most 15 characters) is what top -H and a debugger show for the thread.
  BackgroundJob(std::string thread_name, std::function<void()> job);
  // Finishes any requested run, then stops the thread.
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // Asks for a run; the thread starts on the first request.
  void Request();
  // Waits until every requested run has finished.
  void WaitIdle();

 private:
  void Loop();

  const std::string thread_name_;
  const std::function<void()> job_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zelto::log
