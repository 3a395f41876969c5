/*
 * Implements the /proc lookup for a process by name and the monitor that polls it and reacts when
 * it disappears. The first valid OnProcessLost call fixes the name and starts a PeriodicJob that
 * runs Look on the blocking pool. When a process that was seen running is then found gone,
 * NotifyCallbacks copies the callback list and posts each callback as its own blocking job. A
 * timer on the network executor races each job, and Settle counts whichever finishes first. Stop
 * ends the looks first, then waits up to stop_wait for the in-flight count to reach zero.
 */
#include "cmd/zelto-service/process_monitor.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "client/service/common/owned.h"
#include "client/service/common/secret_masking.h"
#include "client/service/log/log.h"

namespace zelto::cmd {
namespace {

constexpr std::size_t kCommLength = 15;  // the kernel keeps this much of a process name

// Lowercases a copy only to test the suffix and returns the name in its original case; for
// example, "Zelto.EXE" becomes "Zelto" and "app" stays "app".
std::string WithoutExe(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.ends_with(".exe")) name.remove_suffix(4);
  return std::string(name);
}

std::string ReadFirstLine(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The base name of argv[0]; names longer than the kernel's process name are checked against it.
std::string ProgramName(const std::filesystem::path& process) {
  std::ifstream file(process / "cmdline");
  std::string first;
  // Entries in cmdline are separated by NUL, so this reads only argv[0]. An empty or unreadable
  // file yields an empty name, which never matches.
  std::getline(file, first, '\0');
  return std::filesystem::path(first).filename().string();
}

}  // namespace

common::Result<bool> isProcessRunning(std::string_view name) {
  if (name.empty()) return common::Error("process name is empty");
  const std::string wanted = WithoutExe(name);
  std::error_code error;
  // The error_code overload reports a failure to open /proc here instead of throwing.
  std::filesystem::directory_iterator processes("/proc", error);
  if (error) {
    log::Error("[process-monitor-windows] Failed to check process '%s': %v, stderr: %s", name,
               error.message(), "");
    return common::Errorf("failed to list processes: %s", error.message());
  }
  for (const auto& entry : processes) {
    const std::string pid = entry.path().filename().string();
    // Skips /proc entries that are not process directories, such as "self" and "sys".
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    // If the process exits between listing and reading, the read gives an empty string, which
    // cannot equal the non-empty wanted name.
    const std::string comm = ReadFirstLine(entry.path() / "comm");
    if (comm == wanted) return true;
    // For example, with wanted "zelto-desktop-app" (17 characters), comm holds only
    // "zelto-desktop-a", so argv[0]'s base name settles whether it matches.
    if (wanted.size() > kCommLength && comm == wanted.substr(0, kCommLength) &&
        ProgramName(entry.path()) == wanted)
      return true;
  }
  return false;
}

// One callback run: settled once, by its end or by its time limit, whichever comes first.
struct ProcessMonitor::CallbackRun {
  // Shared through a shared_ptr by the timer handler and the blocking job, so it outlives
  // whichever of them finishes last.
  CallbackRun(boost::asio::any_io_executor network, std::size_t callback_index)
      : limit(std::move(network)), index(callback_index) {}
  boost::asio::steady_timer limit;  // touched on the network pool only
  const std::size_t index;
  std::mutex mutex;
  bool settled = false;
};

ProcessMonitor::ProcessMonitor(ProcessLookup lookup, ProcessMonitorThreads threads,
                               ProcessMonitorTimings timings)
    : lookup_(std::move(lookup)),
      timings_(timings),
      network_(std::move(threads.network)),
      blocking_(*threads.blocking) {}

ProcessMonitor::~ProcessMonitor() {
  Stop();
}

void ProcessMonitor::OnProcessLost(std::string_view name, processLostCallback callback) {
  if (!callback) {
    log::Warn("[process-monitor] Attempted to register nil callback");
    return;
  }
  if (name.empty()) {
    log::Warn("[process-monitor] Process name is empty");
    return;
  }
  std::lock_guard lock(mutex_);
  // Once Stop has run, stopped_ keeps a later call from restarting the watch, although the
  // callback is still appended.
  if (!started_ && !stopped_) {
    started_ = true;
    name_ = std::string(name);
    log::Debug("[process-monitor] Initializing process monitor for: %s", name_);
    log::Info("[process-monitor] Starting process monitor for: %s", name_);
    log::Debug("[process-monitor] Starting monitor loop for: %s", name_);
    looks_ =
        std::make_unique<common::PeriodicJob>(network_, blocking_, timings_.interval, [this] { Look(); });
    looks_->Start();
    log::Info("[process-monitor] Process monitor started successfully");
    log::Info("[process-monitor] Process monitor initialized for: %s", name_);
  }
  callbacks_.push_back(std::move(callback));
  log::Debug("[process-monitor] Registered process lost callback, total callbacks: %d", callbacks_.size());
}

// seen_ is read and written without the lock because the looks never overlap. A failed lookup
// leaves seen_ unchanged, so an error is never reported as a loss.
void ProcessMonitor::Look() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  common::Result<bool> running = lookup_(name_);
  if (!running.ok()) {
    log::Error("[process-monitor] Failed to check process: %v", running.error());
  } else if (*running) {
    seen_ = true;
  } else if (seen_) {
    seen_ = false;
    log::Warn("[process-monitor] Process '%s' not found, notifying callbacks", name_);
    NotifyCallbacks();
  }
}

void ProcessMonitor::NotifyCallbacks() {
  std::vector<processLostCallback> callbacks;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the callbacks run outside the lock, and counted before any is posted so that
    // Stop waits for all of them.
    callbacks = callbacks_;
    callbacks_in_flight_ += static_cast<int>(callbacks.size());
  }
  log::Info("[process-monitor] Process lost detected, notifying %d callbacks", callbacks.size());
  for (std::size_t i = 0; i < callbacks.size(); ++i) RunCallback(i, callbacks[i]);
}

// Each callback is a job of its own on the blocking pool, so a hanging one holds up none of the others.
void ProcessMonitor::RunCallback(std::size_t index, processLostCallback callback) {
  log::Debug("[process-monitor] Executing process lost callback %d", index);
  auto run = std::make_shared<CallbackRun>(network_, index);
  // The timer is armed on its own executor because the limit is only touched on the network pool.
  boost::asio::post(run->limit.get_executor(), [this, run] {
    run->limit.expires_after(timings_.callback_limit);
    run->limit.async_wait([this, run](const boost::system::error_code& ec) {
      if (!ec) Settle(*run, false);
    });
  });
  const bool posted = blocking_.Post([this, run, callback = std::move(callback)] {
    try {
      callback();
    } catch (const std::exception& error) {
      log::Error("[process-monitor] Callback %d execution panicked: %v", run->index,
                 common::MaskSecrets(error.what()));
      // Skipping Settle leaves the timer to settle this run as a timeout.
      return;  // reported at its limit, like a hanging one
    }
    Settle(*run, true);
    // The cancel ends the wait with an error code, so the timer handler does not settle the run a
    // second time.
    boost::asio::post(run->limit.get_executor(), [run] { run->limit.cancel(); });
  });
  // A job that was never posted will never run, so it is settled at once. The timer fires later
  // and finds the run already settled.
  if (!posted) Settle(*run, false);
}

// Only the first of completion and timeout counts, so callbacks_in_flight_ drops exactly once for
// each run.
void ProcessMonitor::Settle(CallbackRun& run, bool completed) {
  {
    std::lock_guard lock(run.mutex);
    if (run.settled) return;
    run.settled = true;
  }
  if (completed) {
    log::Debug("[process-monitor] Callback %d completed successfully", run.index);
  } else {
    log::Error("[process-monitor] Callback %d timeout after %v", run.index, timings_.callback_limit);
  }
  // Notified under the lock: once the count reaches 0, Stop may return and the monitor go.
  std::lock_guard lock(mutex_);
  --callbacks_in_flight_;
  changed_.notify_all();
}

void ProcessMonitor::Stop() {
  {
    std::unique_lock lock(mutex_);
    // A Stop before any start, or a repeated Stop, only marks the monitor stopped, which also
    // keeps OnProcessLost from starting it later.
    if (!started_ || stopping_) {
      log::Debug("[process-monitor] Monitor already stopped");
      stopped_ = true;
      return;
    }
    stopping_ = true;
    log::Info("[process-monitor] Stopping process monitor");
    log::Debug("[process-monitor] Stop signal sent");
  }
  // Ending the looks first means no new NotifyCallbacks can raise the count while Stop waits for
  // it.
  looks_->Stop();  // waits for a look in progress
  log::Info("[process-monitor] Stop signal received, stopping monitor loop");
  std::unique_lock lock(mutex_);
  log::Debug("[process-monitor] Waiting for callbacks to complete...");
  if (changed_.wait_for(lock, timings_.stop_wait, [this] { return callbacks_in_flight_ == 0; })) {
    log::Debug("[process-monitor] All callbacks completed");
  } else {
    log::Error("[process-monitor] Timeout waiting for callbacks to complete");
  }
  stopped_ = true;
  // A callback still running past its limit goes on on the blocking pool, which waits for it when it stops.
  log::Info("[process-monitor] Process monitor stopped");
}

void onProcessLost(std::string_view name, processLostCallback callback) {
  // Requires the monitor to be installed as the process-wide instance, which holds while its
  // module member is filled.
  common::Owned<ProcessMonitor>::Get().OnProcessLost(name, std::move(callback));
}

}  // namespace zelto::cmd
