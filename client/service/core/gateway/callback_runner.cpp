/*
 * Holds at most one waiting call and, when idle, posts a single RunWaiting job that drains it, so
 * a Post during a running call only replaces the waiting one.
 */
#include "client/service/core/gateway/callback_runner.h"

#include <utility>

namespace zelto::gateway {

CallbackRunner::~CallbackRunner() {
  Stop();
}

bool CallbackRunner::Post(Callback callback, Interface primary) {
  std::lock_guard lock(mu_);
  const bool was_idle = !busy_;
  if (stopping_) return was_idle;
  next_ = Call{std::move(callback), std::move(primary)};
  // busy_ takes whatever jobs_.Post answers, so a job that was not posted leaves the runner idle
  // for the next Post.
  if (!busy_) busy_ = jobs_.Post([this] { RunWaiting(); });
  return was_idle;
}

void CallbackRunner::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    next_.reset();
  }
  jobs_.Wait();
}

void CallbackRunner::RunWaiting() {
  std::unique_lock lock(mu_);
  while (next_ && !stopping_) {
    Call call = std::move(*next_);
    next_.reset();
    lock.unlock();
    call.callback(call.primary);  // outside every lock
    lock.lock();
  }
  busy_ = false;
}

}  // namespace zelto::gateway
