// The wake-up of the one task waiting on a connection's state (its reader, or its writer). A ring is
// kept until the next wait takes it, so a ring between "check the state" and "wait" is never lost;
// waiters always check their state again, so an extra ring costs one loop. Ring is safe from any thread
// (the stack thread rings it under lwIP's lock without ever blocking).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace zelto::tun {

class Doorbell {
 public:
  explicit Doorbell(const boost::asio::any_io_executor& executor);

  // Deferred while a RingBatch is open on the calling thread.
  void Ring() const;
  // Completes at the next ring, or at once when a ring is pending.
  boost::asio::awaitable<void> Wait() const;
  // As Wait, but gives up at `deadline`: true when the deadline came first.
  boost::asio::awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  // One slot: a pending ring. Shared with a deadline's timer handler, which may outlive a wait.
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  friend class RingBatch;
  std::shared_ptr<Bell> bell_;
};

// Collects the rings of one pass of the stack thread and rings each bell once when it ends, after the
// pass has let go of lwIP's lock: a waiter then wakes once per pass with everything the pass produced,
// not once per packet. Not nested; one per thread at a time.
class RingBatch {
 public:
  RingBatch();
  ~RingBatch();
  RingBatch(const RingBatch&) = delete;
  RingBatch& operator=(const RingBatch&) = delete;

 private:
  friend class Doorbell;
  std::vector<std::shared_ptr<Doorbell::Bell>> bells_;
};

}  // namespace zelto::tun
