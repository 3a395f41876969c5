// The error retry: while the VPN sits in "error" after the tunnel lost its connection (570, 571), a task
// looks at the state every tick, at most `max_attempts` times, and asks for a reconnect when the network is
// available. It ends on its stop signal, after the last tick, or when the state left "error", the VPN was
// stopped or the error is an authentication error. At most one task is marked as running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/control/vpn/vpn_clock.h"
#include "client/service/core/control/vpn/vpn_status.h"

namespace zelto::control {

struct ErrorRetryTimings {
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  int max_attempts = 12;
  // How long Stop waits for the tasks to end (real time; a task ends as soon as it sees its signal).
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(5);
};

// What the retry task asks of the VPN manager.
class ErrorRetryOwner {
 public:
  virtual ServiceState CurrentState(std::optional<ControlError>* last_error) = 0;
  virtual bool NetworkAvailable() = 0;
  virtual common::Status Reconnect() = 0;

 protected:
  ~ErrorRetryOwner() = default;
};

class ErrorRetry {
 public:
  ErrorRetry(ErrorRetryOwner& owner, std::shared_ptr<Clock> clock, ErrorRetryTimings timings);
  // Stops the task and waits for every task to end.
  ~ErrorRetry();
  ErrorRetry(const ErrorRetry&) = delete;
  ErrorRetry& operator=(const ErrorRetry&) = delete;

  // Starts a task on a thread of its own unless one is marked as running.
  void Start();
  // Gives the running task its stop signal and waits (at most `stop_wait`) for the signalled tasks to end.
  // On the retry task's own thread (its reconnect left "error") it only gives the signal.
  void Stop();
  // Stop in two halves, so a caller can give the signal under a lock of its own and wait after releasing it.
  // RequestStop answers whether there was a running task to signal.
  bool RequestStop();
  void AwaitStopped();

  bool Running() const;
  // Tasks started and not yet ended (a stopped task may still be finishing).
  int TaskCount() const;

 private:
  void Run(std::stop_token stop, const std::shared_ptr<std::stop_source>& own_signal);
  // Logs why and answers true when the task ends before this attempt.
  bool ShouldEnd(int attempt);
  void Finish(const std::shared_ptr<std::stop_source>& own_signal);
  // Whether the caller is one of the tasks' threads; with mu_ held.
  bool OnOwnTask() const;

  ErrorRetryOwner& owner_;
  const std::shared_ptr<Clock> clock_;
  const ErrorRetryTimings timings_;

  mutable std::mutex mu_;
  bool running_ = false;                      // errorRetryRunning
  std::shared_ptr<std::stop_source> signal_;  // errorRetryCh: the running task's stop signal
  // errorRetryWg: the stop signals of the tasks not yet ended. Stop waits only for the signalled ones, so
  // a task started meanwhile does not hold it up.
  std::vector<std::shared_ptr<std::stop_source>> live_;
  // Every task's thread by its signal; joined once the task left `live_`, at the next start or at the end.
  std::vector<std::pair<std::shared_ptr<std::stop_source>, std::thread>> threads_;
  std::condition_variable task_ended_;
};

}  // namespace zelto::control
