// Runs the network-change callback on a thread of its own, one call at a time. A change that arrives
// while a call runs is not dropped: the latest one waits, and the callback runs once more with it when the
// current call returns (earlier waiting ones are superseded).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "client/service/core/gateway/interface.h"

namespace zelto::gateway {

using Callback = std::function<void(const Interface&)>;

class CallbackRunner {
 public:
  CallbackRunner();
  ~CallbackRunner();  // Stop
  CallbackRunner(const CallbackRunner&) = delete;
  CallbackRunner& operator=(const CallbackRunner&) = delete;

  // Hands over one call. Answers false when a call is still running, so this one waits for it.
  bool Post(Callback callback, Interface primary);
  // Ends the thread after the running call, if any; a waiting call is dropped. Not from the callback.
  void Stop();

 private:
  struct Call {
    Callback callback;
    Interface primary;
  };
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Call> next_;
  bool busy_ = false;  // a call is running or waiting
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zelto::gateway
