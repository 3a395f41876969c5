/*
 * Runs each retry task on a thread of its own, keyed by a stop_source. `signal_` is the signal of
 * the task marked running, `live_` holds the signals of tasks not yet ended, and `threads_` keeps
 * each thread until it can be joined. Start, the two stop halves and Finish change this state only
 * under mu_, and task_ended_ tells waiters that a task left `live_`. Each task sleeps one interval
 * per attempt, asks the owner whether to go on, then asks it to reconnect.
 */
#include "client/service/core/control/vpn/error_retry.h"

#include <algorithm>
#include <thread>

#include "client/service/common/format.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/debug/task_counters.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

constexpr const char* kTaskName = "vpn.errorRetry";

}  // namespace

ErrorRetry::ErrorRetry(ErrorRetryOwner& owner, std::shared_ptr<Clock> clock, ErrorRetryTimings timings)
    : owner_(owner), clock_(std::move(clock)), timings_(timings) {}

ErrorRetry::~ErrorRetry() {
  std::unique_lock lock(mu_);
  // Every live task is signalled, not just the running one. The destructor then waits for all of
  // them to end before joining every thread.
  for (const auto& signal : live_) signal->request_stop();
  running_ = false;
  signal_.reset();
  task_ended_.wait(lock, [this] { return live_.empty(); });
  for (auto& [signal, thread] : threads_) thread.join();
}

void ErrorRetry::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  // A thread whose signal has left `live_` has finished its task, so joining it here does not
  // block; threads of live tasks stay.
  std::erase_if(threads_, [this](auto& entry) {
    if (std::find(live_.begin(), live_.end(), entry.first) != live_.end()) return false;
    entry.second.join();  // its task has finished
    return true;
  });
  // The task keeps its own copy of the signal, so Finish can tell whether it is still the task
  // marked running.
  auto signal = signal_ = std::make_shared<std::stop_source>();
  live_.push_back(signal);
  threads_.emplace_back(signal, std::thread([this, signal] {
                          common::NameThisThread("vpn-error-retry");
                          Run(signal->get_token(), signal);
                        }));
}

void ErrorRetry::Stop() {
  if (RequestStop()) AwaitStopped();
}

bool ErrorRetry::RequestStop() {
  std::lock_guard lock(mu_);
  if (!running_) return false;
  signal_->request_stop();
  // Clearing the mark lets the next Start begin a new task while this one is still winding down;
  // the old task's Finish then leaves the new mark alone.
  signal_.reset();
  running_ = false;
  return true;
}

void ErrorRetry::AwaitStopped() {
  std::unique_lock lock(mu_);
  if (OnOwnTask()) return;  // Stop from inside its own reconnect does not wait for itself
  // Waits only for signalled tasks; a task started after the stop has an unrequested signal and
  // does not hold this wait up.
  const bool ended = task_ended_.wait_for(lock, timings_.stop_wait, [this] {
    return std::none_of(live_.begin(), live_.end(),
                        [](const auto& signal) { return signal->stop_requested(); });
  });
  if (ended) {
    log::Debug("[VPNManager] Error retry task stopped");
  } else {
    log::Warn("[VPNManager] Timeout waiting for error retry task to stop");
  }
}

bool ErrorRetry::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

bool ErrorRetry::OnOwnTask() const {
  // A task's entry stays until it has ended, and Start adds it under the lock the task needs to get here.
  return std::any_of(threads_.begin(), threads_.end(),
                     [](const auto& entry) { return entry.second.get_id() == std::this_thread::get_id(); });
}

int ErrorRetry::TaskCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(live_.size());
}

void ErrorRetry::Run(std::stop_token stop, const std::shared_ptr<std::stop_source>& own_signal) {
  debug::Track(kTaskName);
  log::Info("[VPNManager] Error retry task started (interval=%v, maxAttempts=%d)", timings_.interval,
            timings_.max_attempts);
  // Each attempt sleeps the interval first, then runs the checks. With interval 5 s and
  // max_attempts 12, attempts 1 to 12 run at 5 s to 60 s, and the 13th wake, at 65 s, ends the
  // task.
  for (int attempt = 1;; ++attempt) {
    if (clock_->Sleep(timings_.interval, stop)) {
      log::Debug("[VPNManager] Error retry task stopped by signal");
      break;
    }
    if (ShouldEnd(attempt)) break;
    if (!owner_.NetworkAvailable()) {
      log::Debug("[VPNManager] Error retry: network unavailable, skipping reconnection attempt");
      // A skipped attempt still counts toward max_attempts.
      continue;
    }
    log::Info("[VPNManager] Error retry: attempting reconnection (attempt %d/%d)...", attempt,
              timings_.max_attempts);
    // A failed reconnect is only logged; the next tick's state check decides whether the task goes
    // on.
    if (common::Status reconnected = owner_.Reconnect(); !reconnected) {
      log::Warn("[VPNManager] Error retry: reconnection failed: %v", reconnected.error());
    }
  }
  Finish(own_signal);
}

bool ErrorRetry::ShouldEnd(int attempt) {
  if (attempt > timings_.max_attempts) {
    log::Info("[VPNManager] Error retry stopping: max attempts reached (%d)", timings_.max_attempts);
    return true;
  }
  std::optional<ControlError> last_error;
  // Any state but "error" ends the task, including the state after a reconnect that brought the
  // VPN back.
  const ServiceState state = owner_.CurrentState(&last_error);
  if (state == ServiceState::kDisconnected) {
    log::Debug("[VPNManager] Error retry stopping: VPN not running");
    return true;
  }
  if (state != ServiceState::kError) {
    log::Debug("[VPNManager] Error retry stopping: state is %s (not error)", ToString(state));
    return true;
  }
  if (last_error && IsAuthErrorCode(last_error->Code)) {
    log::Debug("[VPNManager] Error retry stopping: auth error %d", last_error->Code);
    return true;
  }
  return false;
}

void ErrorRetry::Finish(const std::shared_ptr<std::stop_source>& own_signal) {
  {
    std::lock_guard lock(mu_);
    // A task started after this one keeps its mark.
    if (signal_ == own_signal) {
      running_ = false;
      signal_.reset();
    }
    log::Debug("[VPNManager] Error retry running flag reset");
    live_.erase(std::find(live_.begin(), live_.end(), own_signal));
    // Notified under the lock: once it is released the owner may be gone.
    task_ended_.notify_all();
  }
  debug::Untrack(kTaskName);
}

}  // namespace zelto::control
