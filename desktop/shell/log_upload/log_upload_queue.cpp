/*
 * Serialises log uploads. A request whose parameters equal those of a queued run waits on that
 * run's shared future. Any other request appends a new Run to runs_ and waits on turn_ until it is
 * first. The first run executes outside the lock, and its Finish guard pops it and wakes all
 * waiters when it ends, even by exception.
 */
#include "desktop/shell/log_upload/log_upload_queue.h"

#include <future>

#include "desktop/shell/host/log.h"

namespace zelto::desktop {

struct LogUploadQueue::Run {
  explicit Run(const UploadLogParams& requested) : params(requested), result(promise.get_future().share()) {}

  const UploadLogParams params;
  std::promise<UploadResult> promise;
  const std::shared_future<UploadResult> result;
};

UploadResult LogUploadQueue::upload(const UploadLogParams& params) {
  std::unique_lock lock(mutex_);
  for (const auto& run : runs_) {
    // All six fields are compared, so requests differing only in reason run separately.
    if (run->params != params) continue;
    std::shared_future<UploadResult> shared = run->result;
    lock.unlock();
    log_info(target::kLogUpload, "Log upload joins an identical request: reason=" + params.reason);
    // get rethrows the exception if the joined run threw.
    return shared.get();
  }
  auto run = std::make_shared<Run>(params);
  runs_.push_back(run);
  return take_turn(run, lock);
}

UploadResult LogUploadQueue::take_turn(const std::shared_ptr<Run>& run, std::unique_lock<std::mutex>& lock) {
  if (runs_.front() != run) {
    lock.unlock();
    log_info(target::kLogUpload, "Log upload waits for the upload under way: reason=" + run->params.reason);
    lock.lock();
    // notify_all wakes every waiter. Only the one now first proceeds; the others wait again.
    turn_.wait(lock, [&] { return runs_.front() == run; });
  }
  lock.unlock();

  // The next run starts only once this one's result is out, also when this one failed unexpectedly.
  struct Finish {
    LogUploadQueue& queue;
    // The run is popped under the lock, but waiters are notified after it is released.
    ~Finish() {
      {
        std::lock_guard relock(queue.mutex_);
        queue.runs_.pop_front();
      }
      queue.turn_.notify_all();
    }
  } finish{*this};
  try {
    UploadResult result = upload_service_logs(run->params, setup_, cancelled_);
    run->promise.set_value(result);
    return result;
  } catch (...) {
    // The exception is set on the promise so joiners blocked in get see it too.
    run->promise.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace zelto::desktop
