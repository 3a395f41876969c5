// Time as the VPN manager, its error retry and the state file see it: the wall clock and stoppable waits.
// Tests swap in a clock whose waits end only when the test moves it on.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace zelto::control {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits until `delay` has passed on this clock or `stop` is requested; answers true when stopped.
  virtual bool Sleep(std::chrono::nanoseconds delay, std::stop_token stop) = 0;
};

// The real clock: system time, waits in steady time.
std::shared_ptr<Clock> SystemClock();

}  // namespace zelto::control
