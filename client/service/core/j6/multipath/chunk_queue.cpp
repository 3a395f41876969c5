/*
 * Bounded hand-off of chunks from producers to a consumer: Push and Pop each rerun their check
 * under mu_ whenever the opposite Notifier fires, so a taken chunk wakes a waiting Push and an
 * added one wakes a waiting Pop. Close wakes both sides; after that, Push refuses new chunks while
 * Pop still hands out what was queued before it reports Closed.
 */
#include "client/service/core/j6/multipath/chunk_queue.h"

namespace zelto::j6 {

namespace asio = boost::asio;

asio::awaitable<bool> ChunkQueue::Push(readChunk chunk) {
  const std::optional<bool> pushed =
      co_await common::WaitFor(writable_, std::nullopt, [&]() -> std::optional<bool> {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        if (chunks_.size() >= capacity_) return std::nullopt;
        chunks_.push_back(std::move(chunk));
        return true;
      });
  if (*pushed) readable_.NotifyAll();
  co_return *pushed;
}

asio::awaitable<std::variant<readChunk, ChunkQueue::Closed, ChunkQueue::TimedOut>> ChunkQueue::Pop(
    std::optional<std::chrono::steady_clock::time_point> real_expiry) {
  using Popped = std::variant<readChunk, Closed, TimedOut>;
  std::optional<Popped> popped =
      co_await common::WaitFor(readable_, real_expiry, [this]() -> std::optional<Popped> {
        std::lock_guard lock(mu_);
        if (!chunks_.empty()) {
          readChunk chunk = std::move(chunks_.front());
          chunks_.pop_front();
          writable_.NotifyAll();
          return chunk;
        }
        // Queued chunks go out before Closed is reported.
        if (closed_) return Closed{};
        return std::nullopt;
      });
  if (!popped) co_return TimedOut{};
  co_return std::move(*popped);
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
