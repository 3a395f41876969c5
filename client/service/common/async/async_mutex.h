// A mutex that coroutines may hold across co_await: the session dialer keeps one held for a whole session
// attempt (network round trips included), which a std::mutex must never be.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace zelto::common {

class AsyncMutex {
 public:
  explicit AsyncMutex(const boost::asio::any_io_executor& executor) : slot_(executor, 1) {}

  // Releases at the end of its scope.
  class [[nodiscard]] Guard {
   public:
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->Unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  boost::asio::awaitable<Guard> Lock();

 private:
  void Unlock();
  // Holds one element while the mutex is held; a second Lock waits until it is taken out.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace zelto::common
