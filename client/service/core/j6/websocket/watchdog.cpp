/*
 * Runs an action once when a deadline passes, using one timer whose wait is re-armed only when the
 * deadline moves earlier. Each wait carries a generation. When a wait ends, it either fires, waits
 * again until a later target, or stops.
 */
#include "client/service/core/j6/websocket/watchdog.h"

#include <algorithm>
#include <utility>

namespace zelto::j6 {

Watchdog::Watchdog(const boost::asio::any_io_executor& strand, std::shared_ptr<const Clock> clock,
                   std::function<void()> on_expiry)
    : clock_(std::move(clock)), state_(std::make_shared<State>(strand)) {
  state_->on_expiry = std::move(on_expiry);
}

void Watchdog::Set(std::optional<TimePoint> deadline) {
  if (!deadline) {
    state_->target.reset();
    return;
  }
  const auto remaining = std::max(*deadline - clock_->Now(), std::chrono::steady_clock::duration::zero());
  // The target is kept in real steady-clock time, so waits compare against the timer directly.
  const RealTime target = std::chrono::steady_clock::now() + clock_->RealDuration(remaining);
  state_->target = target;
  // A wait that ends no later than the new target moves on to it by itself.
  if (state_->waiting && *state_->waiting <= target) return;
  Wait(state_, target);
}

void Watchdog::Stop() {
  state_->target.reset();
  state_->waiting.reset();
  ++state_->generation;
  state_->timer.cancel();
}

void Watchdog::Wait(const std::shared_ptr<State>& state, RealTime until) {
  const std::uint64_t generation = ++state->generation;
  state->waiting = until;
  state->timer.expires_at(until);
  state->timer.async_wait([state, generation, until](const boost::system::error_code& ec) {
    // Stop or a newer Wait bumped the generation; that wait owns the state now.
    if (state->generation != generation) return;
    state->waiting.reset();
    if (ec || !state->target || state->fired) return;
    // The deadline moved later while this wait ran, so it waits again until the new target.
    if (*state->target > until) {
      Wait(state, *state->target);
      return;
    }
    state->fired = true;
    state->on_expiry();
  });
}

}  // namespace zelto::j6
