#include "client/service/core/gateway/callback_runner.h"

#include <utility>

namespace zelto::gateway {

CallbackRunner::CallbackRunner() : thread_([this] { run(); }) {}

CallbackRunner::~CallbackRunner() {
  Stop();
}

bool CallbackRunner::Post(Callback callback, Interface primary) {
  std::lock_guard lock(mu_);
  const bool was_idle = !busy_;
  next_ = Call{std::move(callback), std::move(primary)};
  busy_ = true;
  wake_.notify_one();
  return was_idle;
}

void CallbackRunner::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void CallbackRunner::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || next_.has_value(); });
    if (stopping_) return;
    Call call = std::move(*next_);
    next_.reset();
    lock.unlock();
    call.callback(call.primary);  // outside every lock
    lock.lock();
    if (!next_) busy_ = false;
  }
}

}  // namespace zelto::gateway
