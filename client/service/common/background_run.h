// The polled state of a background run of which one goes at a time (a speed test, a route diagnosis): its
// status text, "running" from its start until it ends as "completed" or "error" (empty before the first
// run), the request that started it, its start and end (Unix seconds), its latest progress and its result.
// The run writes it from its own thread; polls read a snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

namespace zelto::common {

template <class Request, class Progress, class Result>
class BackgroundRun {
 public:
  struct Snapshot {
    std::string status;
    Request request{};
    std::int64_t started_at = 0;
    std::int64_t completed_at = 0;
    std::shared_ptr<const Progress> progress;
    std::shared_ptr<const Result> result;
  };
  // Whether a new run still shows the last one's result until its own.
  enum class LastResult { kKept, kCleared };

  explicit BackgroundRun(LastResult last_result) : last_result_(last_result) {}

  Snapshot Get() const {
    std::shared_lock lock(mu_);
    return state_;
  }
  bool IsRunning() const {
    std::shared_lock lock(mu_);
    return state_.status == kRunning;
  }
  // Marks a run started unless one runs; false then, and nothing changes. One step under the lock, so of
  // two requests arriving together only one starts a run.
  bool TryStart(Request request) {
    std::unique_lock lock(mu_);
    if (state_.status == kRunning) return false;
    StartLocked(std::move(request));
    return true;
  }
  void Start(Request request) {
    std::unique_lock lock(mu_);
    StartLocked(std::move(request));
  }
  void SetProgress(std::shared_ptr<const Progress> progress) {
    std::unique_lock lock(mu_);
    state_.progress = std::move(progress);
  }
  // Ends the run as `status` ("completed" or "error") with its result.
  void Finish(std::string status, std::shared_ptr<const Result> result) {
    std::unique_lock lock(mu_);
    state_.status = std::move(status);
    state_.result = std::move(result);
    state_.completed_at = UnixNow();
  }

 private:
  static constexpr const char* kRunning = "running";

  static std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void StartLocked(Request request) {
    state_.status = kRunning;
    state_.request = std::move(request);
    state_.progress.reset();
    if (last_result_ == LastResult::kCleared) state_.result.reset();
    state_.started_at = UnixNow();
    state_.completed_at = 0;
  }

  const LastResult last_result_;
  mutable std::shared_mutex mu_;
  Snapshot state_;
};

}  // namespace zelto::common
