#include "client/service/core/j6/timing.h"

namespace zelto::j6 {
namespace {

class SteadyClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::nanoseconds RealDuration(std::chrono::nanoseconds duration) const override { return duration; }
};

}  // namespace

std::shared_ptr<const Clock> SteadyClock() {
  static const auto clock = std::make_shared<const SteadyClockImpl>();
  return clock;
}

}  // namespace zelto::j6
