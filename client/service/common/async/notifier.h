// Wake-ups for coroutines waiting on state kept under a lock elsewhere.
//
//   Wakeup wakeup(co_await this_coro::executor);
//   auto subscription = notifier.Subscribe(wakeup);   // 1. subscribe
//   if (ready()) ...                                  // 2. check the condition (under its own lock)
//   co_await wakeup.Wait();                           // 3. wait; a NotifyAll after step 1 is never missed
//
// A wake-up carries no data, so a waiter woken for another reason (a time-out, a second notifier) loses
// nothing: it checks its condition again. Nothing here cancels an operation from another thread: every
// source of a wake-up only fills the waiter's own one-slot channel, which is safe from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/basic_concurrent_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelto::common {

// The wake-up of one waiting task; anything may ring it, from any thread, any number of times. A ring is
// kept until the next wait takes it, so a ring between "check the state" and "wait" is never lost; waiters
// always check their state again, so an extra ring costs one loop. Copies share one bell.
//
// A ring from a thread of the waiter's own scheduler resumes the waiter (on its own executor: a strand
// stays a strand) on that thread once the ringing handler returns, as a continuation, rather than waking
// another thread of the pool: handing a message from task to task then costs no futex wake and no sleep
// per hop.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& executor);
  // Deferred while a RingBatch is open on the calling thread.
  void Ring() const;
  // Completes at the next ring, or at once when a ring is pending.
  boost::asio::awaitable<void> Wait() const;
  // As Wait, but rings itself at `real_expiry` (steady time). True when that time ran out first.
  boost::asio::awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point real_expiry) const;

 private:
  friend class RingBatch;
  // The channel's own traits but for where it keeps values past the first: a std::deque takes 576 bytes
  // at construction, a list nothing until used, which a channel of one slot never does. Every idle
  // connection holds a few bells.
  template <typename... Signatures>
  struct BellTraits : boost::asio::experimental::channel_traits<Signatures...> {
    template <typename... NewSignatures>
    struct rebind {
      using other = BellTraits<NewSignatures...>;
    };
    template <typename Element>
    struct container {
      using type = std::list<Element>;
    };
  };
  // True when a ring was pending; it is taken.
  bool TakePendingRing() const;
  // One slot: a pending ring. Shared with a deadline's timer handler, which may outlive a wait.
  using Bell = boost::asio::experimental::basic_concurrent_channel<boost::asio::any_io_executor, BellTraits<>,
                                                                   void(boost::system::error_code)>;
  std::shared_ptr<Bell> bell_;
};

// Collects the rings of one pass of a thread that produces for many waiters (the TCP/IP stack's thread)
// and rings each bell once when it ends, after the pass has let go of its lock: a waiter then wakes once
// per pass with everything the pass produced, not once per packet. Not nested; one per thread at a time.
class RingBatch {
 public:
  RingBatch();
  ~RingBatch();
  RingBatch(const RingBatch&) = delete;
  RingBatch& operator=(const RingBatch&) = delete;

 private:
  friend class Wakeup;
  std::vector<std::shared_ptr<Wakeup::Bell>> bells_;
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

// The wait of a reader of a queue kept under its own lock: asks `poll` (which takes that lock) for an
// answer, an item or the queue's end, and waits for `wakeup` while it has none. With `real_expiry` (steady
// time), nothing once that passes first.
template <class Poll>
requires std::is_same_v<std::invoke_result_t<Poll&>,
                        std::optional<typename std::invoke_result_t<Poll&>::value_type>>
    boost::asio::awaitable<std::invoke_result_t<Poll&>> WaitFor(
        const Wakeup& wakeup, std::optional<std::chrono::steady_clock::time_point> real_expiry, Poll poll) {
  while (true) {
    if (auto answer = poll()) co_return std::move(answer);
    if (!real_expiry) {
      co_await wakeup.Wait();
    } else if (co_await wakeup.WaitUntil(*real_expiry)) {
      co_return std::nullopt;
    }
  }
}

// As above, for a queue whose writers ring `changed`: the reader subscribes before each poll, so a
// NotifyAll between the poll and the wait is never missed.
template <class Poll>
boost::asio::awaitable<std::invoke_result_t<Poll&>> WaitFor(
    Notifier& changed, std::optional<std::chrono::steady_clock::time_point> real_expiry, Poll poll) {
  const Wakeup wakeup(co_await boost::asio::this_coro::executor);
  std::optional<Notifier::Subscription> subscription;
  co_return co_await WaitFor(wakeup, real_expiry, [&] {
    subscription.emplace(changed.Subscribe(wakeup));
    return poll();
  });
}

}  // namespace zelto::common
