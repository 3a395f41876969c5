// The thread of a background run of which one goes at a time (a speed test, a route diagnosis). A new run is
// started only after the caller's state said the last one ended, so joining that one first never waits long;
// the process's end waits for a run in progress.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zelto::control {

class RunThread {
 public:
  // `name` is the thread's name (at most 15 characters).
  explicit RunThread(std::string name) : name_(std::move(name)) {}

  void Start(std::function<void()> body);

 private:
  const std::string name_;
  std::mutex mu_;
  std::jthread thread_;
};

}  // namespace zelto::control
