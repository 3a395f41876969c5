// Wake-ups for coroutines waiting on state kept under a lock elsewhere.
//
//   Wakeup wakeup(co_await this_coro::executor);
//   auto subscription = notifier.Subscribe(wakeup);   // 1. subscribe
//   if (ready()) ...                                  // 2. check the condition (under its own lock)
//   co_await wakeup.Wait();                           // 3. wait; a NotifyAll after step 1 is never missed
//
// A wake-up carries no data, so a waiter woken for another reason (a time-out, a second notifier) loses
// nothing: it checks its condition again. Nothing here cancels an operation from another thread: every
// source of a wake-up only closes the waiter's own channel, which is safe from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zelto::common {

// The wake-up of one waiting task; anything may ring it, from any thread, any number of times.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor);
  void Ring() const;
  // Completes at the first ring (at once when it already rang).
  boost::asio::awaitable<void> Wait() const;
  // As Wait, but rings itself at `real_expiry` (steady time). True when that time ran out first.
  boost::asio::awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point real_expiry) const;

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Channel> channel_;  // closed by a ring: a closed channel completes every receive
};

// Rings every subscribed wake-up on NotifyAll.
class Notifier {
 public:
  // Keeps a wake-up subscribed until it is notified or the subscription ends.
  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

   private:
    friend class Notifier;
    Subscription(Notifier* notifier, std::uint64_t id) : notifier_(notifier), id_(id) {}
    Notifier* notifier_;
    std::uint64_t id_;
  };

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  [[nodiscard]] Subscription Subscribe(const Wakeup& wakeup);
  void NotifyAll();

 private:
  void Unsubscribe(std::uint64_t id);

  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, Wakeup>> subscribed_;
};

// A one-shot signal: once set it stays set.
class Signal {
 public:
  // True for the call that set it.
  bool Set();
  bool IsSet() const { return set_.load(); }
  [[nodiscard]] Notifier::Subscription Subscribe(const Wakeup& wakeup) const {
    return notifier_.Subscribe(wakeup);
  }
  // Completes once the signal is set.
  boost::asio::awaitable<void> Wait() const;

 private:
  std::atomic<bool> set_{false};
  mutable Notifier notifier_;
};

// Waits `duration` of real time unless `stop` (or `also_stop`, when given) is set first. True when the
// whole time passed and neither is set.
boost::asio::awaitable<bool> SleepUnless(std::chrono::nanoseconds duration, const Signal& stop,
                                         const Signal* also_stop = nullptr);

}  // namespace zelto::common
