// Deadlines for operations that Asio cannot time out by themselves (a WebSocket read or write in
// progress): when the deadline passes, an action runs on the strand (closing the socket, which ends the
// operation), unless the deadline moved or was cleared first.
//
// Moving the deadline later or clearing it touches no timer: the pending wait, when it ends, moves on to
// the current deadline or stops. A path sets and clears its write deadline around every message, so
// re-arming a timer each time would cost a timer operation and a hand-over between threads per message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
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
  // On the strand only. Disarms and ends the pending wait now, so it holds no work of the executor.
  void Stop();
  // The action ran.
  bool Fired() const { return state_->fired; }

 private:
  using RealTime = std::chrono::steady_clock::time_point;
  struct State {
    explicit State(const boost::asio::any_io_executor& strand) : timer(strand) {}
    boost::asio::steady_timer timer;
    std::uint64_t generation = 0;     // of the wait in progress; an older wait's end is ignored
    std::optional<RealTime> waiting;  // when the wait in progress ends
    std::optional<RealTime> target;   // when the action is due; none: disarmed
    bool fired = false;
    std::function<void()> on_expiry;
  };
  static void Wait(const std::shared_ptr<State>& state, RealTime until);

  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<State> state_;  // shared with the pending wait, which may outlive the owner
};

}  // namespace zelto::j6
