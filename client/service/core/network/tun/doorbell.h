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

namespace zelto::tun {

class Doorbell {
 public:
  explicit Doorbell(const boost::asio::any_io_executor& executor);

  void Ring() const;
  // Completes at the next ring, or at once when a ring is pending.
  boost::asio::awaitable<void> Wait() const;
  // As Wait, but gives up at `deadline`: true when the deadline came first.
  boost::asio::awaitable<bool> WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  // One slot: a pending ring. Shared with a deadline's timer handler, which may outlive a wait.
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Bell> bell_;
};

}  // namespace zelto::tun
