// The program's log uploads, one at a time in order of arrival. A request that comes while another runs waits
// for it and then runs with its own parameters, so the feedback id it carries names the objects it stored. A
// request whose parameters equal those of a run not yet finished shares that run and its result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "desktop/shell/log_upload/log_upload.h"

namespace zelto::desktop {

class LogUploadQueue {
 public:
  explicit LogUploadQueue(LogUploadSetup setup = {}) : setup_(std::move(setup)) {}
  LogUploadQueue(const LogUploadQueue&) = delete;
  LogUploadQueue& operator=(const LogUploadQueue&) = delete;

  // Blocking, on a worker: waits for the runs before it, then runs. Never fails (see upload_service_logs).
  UploadResult upload(const UploadLogParams& params);

  // At exit: the transfer under way ends at once, and every run, also a waiting or later one, stops before
  // its next step. Does not wait.
  void cancel() { cancelled_ = true; }

 private:
  struct Run;
  UploadResult take_turn(const std::shared_ptr<Run>& run, std::unique_lock<std::mutex>& lock);

  const LogUploadSetup setup_;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable turn_;
  std::deque<std::shared_ptr<Run>> runs_;  // not finished yet, in order; the first one is under way
};

}  // namespace zelto::desktop
