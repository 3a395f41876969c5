#include "client/service/core/j6/mux/mux_send_queue.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

namespace zelto::j6 {

namespace asio = boost::asio;

common::Error MuxTimeout() {
  return common::Error("timeout").WithTimeout();
}

asio::awaitable<common::Status> MuxSendQueue::Push(
    std::shared_ptr<QueuedFrame> frame, std::optional<std::chrono::steady_clock::time_point> real_expiry,
    Filler fill) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    const Wakeup wakeup(executor);
    const auto subscription = writable_.Subscribe(wakeup);
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return *closed_;
      if (frames_.size() < capacity_) {
        if (fill) {
          if (auto filled = fill(*frame); !filled.ok()) co_return filled;
        }
        frame->seq = next_seq_++;
        frames_.push(std::move(frame));
        break;
      }
    }
    if (!real_expiry) {
      co_await wakeup.Wait();
    } else if (co_await wakeup.WaitUntil(*real_expiry)) {
      co_return MuxTimeout();
    }
  }
  readable_.NotifyAll();
  co_return common::Status();
}

asio::awaitable<std::shared_ptr<QueuedFrame>> MuxSendQueue::Pop() {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    const Wakeup wakeup(executor);
    const auto subscription = readable_.Subscribe(wakeup);
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return nullptr;
      if (!frames_.empty()) {
        auto frame = frames_.top();
        frames_.pop();
        writable_.NotifyAll();
        co_return frame;
      }
    }
    co_await wakeup.Wait();
  }
}

void MuxSendQueue::Close(const common::Error& error) {
  std::vector<std::shared_ptr<QueuedFrame>> abandoned;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = error;
    while (!frames_.empty()) {
      abandoned.push_back(frames_.top());
      frames_.pop();
    }
  }
  for (const auto& frame : abandoned) Complete(*frame, error);
  readable_.NotifyAll();
  writable_.NotifyAll();
}

void MuxSendQueue::Complete(QueuedFrame& frame, common::Status status) {
  frame.status = std::move(status);
  frame.done.Set();  // publishes `status` to whoever sees the signal set
}

asio::awaitable<common::Status> AwaitFrame(const QueuedFrame& frame,
                                           std::optional<std::chrono::steady_clock::time_point> real_expiry) {
  const auto executor = co_await asio::this_coro::executor;
  const Wakeup wakeup(executor);
  const auto subscription = frame.done.Subscribe(wakeup);
  if (!frame.done.IsSet()) {
    if (!real_expiry) {
      co_await wakeup.Wait();
    } else if (co_await wakeup.WaitUntil(*real_expiry) && !frame.done.IsSet()) {
      co_return MuxTimeout();
    }
  }
  co_return frame.status;
}

}  // namespace zelto::j6
