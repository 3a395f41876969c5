// Runs the network-change callback on the blocking pool, one call at a time. A change that arrives while a
// call runs is not dropped: the latest one waits, and the callback runs once more with it when the current
// call returns (earlier waiting ones are superseded).
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "client/service/common/thread_pools.h"
#include "client/service/core/gateway/interface.h"

namespace zelto::gateway {

using Callback = std::function<void(const Interface&)>;

class CallbackRunner {
 public:
  explicit CallbackRunner(common::BlockingPool& blocking) : jobs_(blocking) {}
  ~CallbackRunner();  // Stop
  CallbackRunner(const CallbackRunner&) = delete;
  CallbackRunner& operator=(const CallbackRunner&) = delete;

  // Hands over one call. Answers false when a call is still running, so this one waits for it.
  bool Post(Callback callback, Interface primary);
  // Waits for the running call, if any; a waiting call is dropped, later ones are refused. Not from the
  // callback.
  void Stop();

 private:
  struct Call {
    Callback callback;
    Interface primary;
  };
  void RunWaiting();

  std::mutex mu_;
  std::optional<Call> next_;
  bool busy_ = false;  // a call is running or waiting
  bool stopping_ = false;
  common::SerialJobs jobs_;
};

}  // namespace zelto::gateway
