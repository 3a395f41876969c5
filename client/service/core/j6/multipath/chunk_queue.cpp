#include "client/service/core/j6/multipath/chunk_queue.h"

#include <boost/asio/this_coro.hpp>

namespace zelto::j6 {

namespace asio = boost::asio;

asio::awaitable<bool> ChunkQueue::Push(readChunk chunk) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    const Wakeup wakeup(executor);
    const auto subscription = writable_.Subscribe(wakeup);
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (chunks_.size() < capacity_) {
        chunks_.push_back(std::move(chunk));
        break;
      }
    }
    co_await wakeup.Wait();
  }
  readable_.NotifyAll();
  co_return true;
}

asio::awaitable<std::variant<readChunk, ChunkQueue::Closed, ChunkQueue::TimedOut>> ChunkQueue::Pop(
    std::optional<std::chrono::steady_clock::time_point> real_expiry) {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    const Wakeup wakeup(executor);
    const auto subscription = readable_.Subscribe(wakeup);
    {
      std::lock_guard lock(mu_);
      if (!chunks_.empty()) {
        readChunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        writable_.NotifyAll();
        co_return chunk;
      }
      if (closed_) co_return Closed{};
    }
    if (!real_expiry) {
      co_await wakeup.Wait();
      continue;
    }
    const bool expired = co_await wakeup.WaitUntil(*real_expiry);
    if (expired) co_return TimedOut{};
  }
}

void ChunkQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  readable_.NotifyAll();
  writable_.NotifyAll();
}

}  // namespace zelto::j6
