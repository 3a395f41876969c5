#include "client/service/core/control/vpn/vpn_clock.h"

#include <condition_variable>
#include <mutex>

namespace zelto::control {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  bool Sleep(std::chrono::nanoseconds delay, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable stopped;
    // Notifies under the mutex, so a stop between the check and the wait is not missed. Made before the
    // lock is taken, so it is destroyed after the lock is released.
    std::stop_callback wake(stop, [&] {
      std::lock_guard lock(mutex);
      stopped.notify_all();
    });
    std::unique_lock lock(mutex);
    return stopped.wait_for(lock, delay, [&] { return stop.stop_requested(); });
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace zelto::control
