/*
 * Queues each replaced proxy with a due time of now plus the delay, and one job on the blocking
 * pool drains the queue, sleeping until the head is due. `closing_` marks that job as posted or
 * running, so CloseLater posts a new job only when there is none. The destructor cuts the sleeps
 * short and waits until the job reports idle.
 */
#include "client/service/core/control/vpn/delayed_close.h"

#include <algorithm>

#include "client/service/log/log.h"

namespace zelto::control {
namespace {

void Close(Proxy& proxy, const std::string& closed_message) {
  (void)proxy.Close();
  log::Debug(closed_message);
}

}  // namespace

DelayedCloser::DelayedCloser(common::BlockingPool& pool, std::shared_ptr<Clock> clock,
                             std::chrono::nanoseconds delay)
    : pool_(pool), clock_(std::move(clock)), delay_(delay) {}

DelayedCloser::~DelayedCloser() {
  hurry_.request_stop();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !closing_; });
}

void DelayedCloser::CloseLater(std::shared_ptr<Proxy> proxy, std::string closed_message) {
  std::unique_lock lock(mu_);
  pending_.push_back(
      {std::move(proxy), std::move(closed_message),
       clock_->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay_)});
  // A running job keeps looping under the lock until the queue is empty, so it will also take this
  // entry.
  if (closing_) return;
  closing_ = pool_.Post([this] { CloseWhenDue(); });
  if (closing_) return;
  // The pool took no job, so the entry just pushed is the only one waiting; it is closed here,
  // outside the lock.
  Pending now = std::move(pending_.back());
  pending_.pop_back();
  lock.unlock();
  Close(*now.proxy, now.closed_message);
}

void DelayedCloser::CloseWhenDue() {
  std::unique_lock lock(mu_);
  while (!pending_.empty()) {
    const auto due = pending_.front().due;
    lock.unlock();
    // Held to the delay, so a wall clock set back does not stretch the wait.
    const auto wait =
        std::clamp<std::chrono::nanoseconds>(due - clock_->Now(), std::chrono::nanoseconds(0), delay_);
    if (wait > std::chrono::nanoseconds(0)) clock_->Sleep(wait, hurry_.get_token());
    lock.lock();
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    Close(*next.proxy, next.closed_message);
    next.proxy.reset();
    lock.lock();
  }
  // Cleared under the lock right after the queue was found empty. So a CloseLater that races with
  // the end has either had its entry drained or posts a fresh job.
  closing_ = false;
  idle_.notify_all();
}

}  // namespace zelto::control
