// Deadlines for operations that Asio cannot time out by themselves (a WebSocket read or write in
// progress): when the deadline passes, an action runs on the strand (closing the socket, which ends the
// operation), unless the deadline moved or was cleared first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

class Watchdog {
 public:
  Watchdog(const boost::asio::any_io_executor& strand, std::shared_ptr<const Clock> clock,
           std::function<void()> on_expiry);

  // On the strand only. Replaces the deadline (on the clock's time); none disarms.
  void Set(std::optional<TimePoint> deadline);
  // The action ran.
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& strand) : timer(strand) {}
    boost::asio::steady_timer timer;
    std::uint64_t generation = 0;
    bool fired = false;
    std::function<void()> on_expiry;
  };
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<State> state_;  // shared with the pending wait, which may outlive the owner
};

}  // namespace zelto::j6
