/*
 * Runs an action once when a deadline on the clock's time passes. Each Set re-arms the single
 * timer and bumps a generation, so only the newest wait may fire.
 */
#include "client/service/core/j6/watchdog.h"

#include <utility>

namespace zelto::j6 {

Watchdog::Watchdog(const boost::asio::any_io_executor& strand, std::shared_ptr<const Clock> clock,
                   std::function<void()> on_expiry)
    : clock_(std::move(clock)), state_(std::make_shared<State>(strand)) {
  state_->on_expiry = std::move(on_expiry);
}

void Watchdog::Set(std::optional<TimePoint> deadline) {
  // Bumping before anything else makes any earlier wait, even one already completed and queued,
  // see a stale generation and return.
  const std::uint64_t generation = ++state_->generation;
  if (!deadline) {
    state_->timer.cancel();
    return;
  }
  // A deadline already past is clamped to zero, so the wait ends at once.
  const auto remaining = std::max(*deadline - clock_->Now(), std::chrono::steady_clock::duration::zero());
  state_->timer.expires_after(clock_->RealDuration(remaining));
  state_->timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
    if (ec || state->generation != generation || state->fired) return;
    state->fired = true;
    state->on_expiry();
  });
}

}  // namespace zelto::j6
