#include "cmd/zelto-service/process_monitor.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "client/service/log/log.h"

namespace zelto::cmd {
namespace {

constexpr std::size_t kCommLength = 15;  // the kernel keeps this much of a process name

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
  std::getline(file, first, '\0');
  return std::filesystem::path(first).filename().string();
}

struct RunState {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

}  // namespace

common::Result<bool> isProcessRunning(std::string_view name) {
  if (name.empty()) return common::Error("process name is empty");
  const std::string wanted = WithoutExe(name);
  std::error_code error;
  std::filesystem::directory_iterator processes("/proc", error);
  if (error) return common::Errorf("failed to list processes: %s", error.message());
  for (const auto& entry : processes) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    const std::string comm = ReadFirstLine(entry.path() / "comm");
    if (comm == wanted) return true;
    if (wanted.size() > kCommLength && comm == wanted.substr(0, kCommLength) &&
        ProgramName(entry.path()) == wanted)
      return true;
  }
  return false;
}

ProcessMonitor::ProcessMonitor(ProcessLookup lookup, ProcessMonitorTimings timings)
    : lookup_(std::move(lookup)), timings_(timings) {}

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
  if (!started_ && !stopped_) {
    started_ = true;
    name_ = std::string(name);
    log::Debug("[process-monitor] Initializing process monitor for: %s", name_);
    log::Info("[process-monitor] Starting process monitor for: %s", name_);
    loop_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "process-monitor");
      Loop();
    });
    log::Info("[process-monitor] Process monitor started successfully");
    log::Info("[process-monitor] Process monitor initialized for: %s", name_);
  }
  callbacks_.push_back(std::move(callback));
  log::Debug("[process-monitor] Registered process lost callback, total callbacks: %d", callbacks_.size());
}

void ProcessMonitor::Loop() {
  log::Debug("[process-monitor] Starting monitor loop for: %s", name_);
  bool seen = false;
  std::unique_lock lock(mutex_);
  while (true) {
    if (changed_.wait_for(lock, timings_.interval, [this] { return stopping_; })) {
      log::Info("[process-monitor] Stop signal received, stopping monitor loop");
      return;
    }
    lock.unlock();
    common::Result<bool> running = lookup_(name_);
    if (!running.ok()) {
      log::Error("[process-monitor] Failed to check process: %v", running.error());
    } else if (*running) {
      seen = true;
    } else if (seen) {
      seen = false;
      log::Warn("[process-monitor] Process '%s' not found, notifying callbacks", name_);
      NotifyCallbacks();
    }
    lock.lock();
  }
}

void ProcessMonitor::NotifyCallbacks() {
  std::vector<processLostCallback> callbacks;
  {
    std::lock_guard lock(mutex_);
    callbacks = callbacks_;
    callbacks_in_flight_ += static_cast<int>(callbacks.size());
  }
  log::Info("[process-monitor] Process lost detected, notifying %d callbacks", callbacks.size());
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < callbacks.size(); ++i) {
    runners_.emplace_back([this, i, callback = callbacks[i]] { RunCallback(i, callback); });
  }
}

void ProcessMonitor::RunCallback(std::size_t index, processLostCallback callback) {
  pthread_setname_np(pthread_self(), "process-lost-cb");
  log::Debug("[process-monitor] Executing process lost callback %d", index);
  auto state = std::make_shared<RunState>();
  std::thread worker([state, index, callback = std::move(callback)] {
    bool completed = false;
    try {
      callback();
      completed = true;
    } catch (const std::exception& error) {
      log::Error("[process-monitor] Callback %d execution panicked: %v", index, error.what());
    }
    if (!completed) return;
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->done_changed.notify_all();
  });
  {
    std::unique_lock lock(state->mutex);
    if (state->done_changed.wait_for(lock, timings_.callback_limit, [&] { return state->done; })) {
      log::Debug("[process-monitor] Callback %d completed successfully", index);
    } else {
      log::Error("[process-monitor] Callback %d timeout after %v", index, timings_.callback_limit);
    }
  }
  {
    std::lock_guard lock(mutex_);
    --callbacks_in_flight_;
  }
  changed_.notify_all();
  // A callback that overran keeps running; this runner waits for it without a further line.
  worker.join();
}

void ProcessMonitor::Stop() {
  std::vector<std::thread> runners;
  {
    std::unique_lock lock(mutex_);
    if (!started_ || stopping_) {
      log::Debug("[process-monitor] Monitor already stopped");
      stopped_ = true;
      return;
    }
    stopping_ = true;
    log::Info("[process-monitor] Stopping process monitor");
  }
  changed_.notify_all();
  loop_.join();
  {
    std::unique_lock lock(mutex_);
    log::Debug("[process-monitor] Waiting for callbacks to complete...");
    if (changed_.wait_for(lock, timings_.stop_wait, [this] { return callbacks_in_flight_ == 0; })) {
      log::Debug("[process-monitor] All callbacks completed");
    } else {
      log::Error("[process-monitor] Timeout waiting for callbacks to complete");
    }
    runners.swap(runners_);
    stopped_ = true;
  }
  // Runners whose callback is done end at once; one still held by a hanging callback is left to the end of
  // the process, which follows the stop.
  for (std::thread& runner : runners) runner.detach();
  log::Info("[process-monitor] Process monitor stopped");
}

namespace {

ProcessMonitor& Monitor() {
  // Lives as long as the process, like the callbacks it runs.
  static ProcessMonitor* const monitor = new ProcessMonitor(isProcessRunning);
  return *monitor;
}

}  // namespace

void onProcessLost(std::string_view name, processLostCallback callback) {
  Monitor().OnProcessLost(name, std::move(callback));
}

void stopProcessMonitor() {
  Monitor().Stop();
}

}  // namespace zelto::cmd
