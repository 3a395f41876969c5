// Time as the multipath connection sees it. Every wait of the connection takes a duration of this clock and
// asks the clock how long that really is, so tests run minute-long behaviour in milliseconds.
#pragma once

#include <chrono>
#include <memory>

namespace zelto::j6 {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // How long a timer really waits for `duration` of this clock's time.
  virtual std::chrono::nanoseconds RealDuration(std::chrono::nanoseconds duration) const = 0;
};

// Real monotonic time.
std::shared_ptr<const Clock> SteadyClock();

// The fixed durations of the multipath connection and its recovery.
struct MultipathTimings {
  // Recovering for longer than this: degraded.
  std::chrono::nanoseconds recovery_limit = std::chrono::seconds(60);
  // While degraded, the shortage is reported this often, at most degraded_retry_max times.
  std::chrono::nanoseconds degraded_retry_interval = std::chrono::seconds(5);
  int degraded_retry_max = 60;
  // How long Write waits for an active path, and how often it looks.
  std::chrono::nanoseconds active_path_wait = std::chrono::seconds(60);
  std::chrono::nanoseconds active_path_poll = std::chrono::milliseconds(100);
  // An expired path still draining after this is closed.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(30);
  // A path write without the connection's own write deadline gets this long.
  std::chrono::nanoseconds path_write_timeout = std::chrono::seconds(10);
};

}  // namespace zelto::j6
