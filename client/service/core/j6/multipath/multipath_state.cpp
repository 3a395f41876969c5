/*
 * Implements the health state machine. checkAndUpdateState reads the owner's path counts and moves
 * between normal, recovering and degraded. setState records each change, wakes the owner's path
 * waiters and then runs the state-change callback; entering degraded starts a single retry task
 * that reports the shortage on an interval. waitForActivePath polls the counts until a path is
 * active, the limit passes, the state degrades or the connection closes. Each callback is copied
 * out under its own lock and called unlocked, so a callback can replace callbacks without
 * deadlocking.
 */
#include "client/service/core/j6/multipath/multipath_state.h"

#include <algorithm>

#include "client/service/common/enum_names.h"
#include "client/service/core/j6/multipath/multipath_errors.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

namespace asio = boost::asio;

namespace {
// Indexed by the enum's value; the static_assert keeps the table exactly as long as the enum.
constexpr std::array<const char*, 3> kMultipathStateNames{"normal", "recovering", "degraded"};
static_assert(kMultipathStateNames.size() == common::EnumCount<MultipathState::kDegraded>);
}  // namespace

const char* ToString(MultipathState state) {
  return common::EnumEntry(kMultipathStateNames, state, "unknown");
}

MultipathHealth::MultipathHealth(HealthOwner& owner, std::shared_ptr<const Clock> clock,
                                 const MultipathTimings& timings)
    : owner_(owner), clock_(std::move(clock)), timings_(timings), stateChangedAt(clock_->Now()) {}

void MultipathHealth::SetPathShortageCallback(PathShortageCallback callback) {
  std::unique_lock lock(onPathShortageMu);
  onPathShortage = std::move(callback);
}

void MultipathHealth::SetStateChangeCallback(StateChangeCallback callback) {
  std::unique_lock lock(onStateChangeMu);
  onStateChange = std::move(callback);
}

MultipathState MultipathHealth::getState() const {
  std::shared_lock lock(stateMu);
  return state;
}

void MultipathHealth::triggerPathShortageCallback(int active, int total) {
  PathShortageCallback callback;
  {
    std::shared_lock lock(onPathShortageMu);
    // The copy lets a concurrent Set replace the callback while the old one is still running.
    callback = onPathShortage;
  }
  if (callback) callback(active, total);
}

void MultipathHealth::triggerStateChangeCallback(MultipathState old_state, MultipathState new_state) {
  StateChangeCallback callback;
  {
    std::shared_lock lock(onStateChangeMu);
    callback = onStateChange;
  }
  if (callback) callback(old_state, new_state);
}

// The first call always reports a change, because observed_counts_ starts empty.
bool MultipathHealth::CountsChanged(int active, int total) {
  std::lock_guard lock(observed_mu_);
  const std::pair<int, int> now{active, total};
  const bool changed = observed_counts_ != now;
  observed_counts_ = now;
  return changed;
}

void MultipathHealth::checkAndUpdateState() {
  // After Close no check moves the state or fires a callback.
  if (owner_.ClosedSignal().IsSet()) return;
  const PathCounts counts = owner_.CountPaths();
  const bool counts_changed = CountsChanged(counts.active, counts.total);
  const MultipathState current = getState();

  if (counts.active == 0) {
    // Only a connection that has had a path and is in normal enters recovering. A connection that
    // never had a path stays normal, and one already degraded stays degraded.
    if (counts.hadActivePath && current == MultipathState::kNormal) {
      // Only the check that made the move reports it: entering recovering is always a change of counts.
      if (setState(MultipathState::kRecovering)) triggerPathShortageCallback(0, counts.total);
      return;
    }
    // Reached when normal without any path yet, recovering, or degraded; only recovering can still
    // move, to degraded.
    if (current != MultipathState::kRecovering) return;
    std::chrono::nanoseconds recovering_for;
    {
      std::shared_lock lock(stateMu);
      recovering_for = clock_->Now() - recoveryStarted;
    }
    // With a 60 s limit, a connection at exactly 60 s is still recovering; only past 60 s does it
    // degrade.
    if (recovering_for <= timings_.recovery_limit) return;
    log::Warn("[multipath] recovery timeout after %v, entering degraded state", recovering_for);
    setState(MultipathState::kDegraded);
    return;
  }

  // Any active path restores normal, from recovering or from degraded.
  if (current != MultipathState::kNormal) setState(MultipathState::kNormal);
  // With one path left, the shortage is reported once per change of counts. For example, (2,2) to
  // (1,2) reports, and a second check at (1,2) does not.
  if (counts.active == 1 && counts_changed) triggerPathShortageCallback(1, counts.total);
}

bool MultipathHealth::setState(MultipathState next) {
  MultipathState old;
  {
    std::unique_lock lock(stateMu);
    if (state == next) return false;
    old = state;
    state = next;
    stateChangedAt = clock_->Now();
    // recoveryStarted changes only when recovering is entered, so the recovery time runs from the
    // loss of the last path.
    if (next == MultipathState::kRecovering) recoveryStarted = stateChangedAt;
    log::Info("[multipath] state: %v -> %v", ToString(old), ToString(next));
    owner_.BroadcastPathCond();
  }
  // The callback runs after stateMu is released, so it may call getState or start another check
  // without blocking on the lock.
  triggerStateChangeCallback(old, next);
  if (next == MultipathState::kDegraded) startDegradedRetry();
  return true;
}

void MultipathHealth::startDegradedRetry() {
  {
    std::lock_guard lock(degradedRetryMu);
    // The flag is set before the task starts and cleared only when the task exits, so entering
    // degraded again during one run starts no second task.
    if (degradedRetryRunning) return;
    degradedRetryRunning = true;
  }
  owner_.StartDegradedRetryTask();
}

asio::awaitable<void> MultipathHealth::RunDegradedRetry() {
  // Clears the flag on every exit path, so a later entry to degraded can start a new run.
  struct ClearRunningOnExit {
    MultipathHealth& health;
    ~ClearRunningOnExit() {
      std::lock_guard lock(health.degradedRetryMu);
      health.degradedRetryRunning = false;
    }
  } clear_running{*this};

  const Signal& closed = owner_.ClosedSignal();
  log::Info("[multipath] degraded retry started, will retry every %v (max %d retries)",
            timings_.degraded_retry_interval, timings_.degraded_retry_max);
  for (int i = 1;; ++i) {
    // Sleeps before each report; the sleep ends early only when the connection closes.
    const bool slept = co_await SleepUnless(clock_->RealDuration(timings_.degraded_retry_interval), closed);
    if (!slept) {
      log::Debug("[multipath] degraded retry stopped: connection closed");
      co_return;
    }
    // i counts from 1 and is checked after the sleep. With a maximum of 60, the 61st wake-up ends
    // the task, so there are at most 60 reports, one per interval.
    if (i > timings_.degraded_retry_max) {
      log::Warn("[multipath] degraded retry stopped: max retries (%d) reached", timings_.degraded_retry_max);
      co_return;
    }
    if (const MultipathState now = getState(); now != MultipathState::kDegraded) {
      log::Info("[multipath] degraded retry stopped: state changed to %v", ToString(now));
      co_return;
    }
    // Close may land between the end of the sleep and this check.
    if (closed.IsSet()) {
      log::Debug("[multipath] degraded retry stopped: connection closed");
      co_return;
    }
    const PathCounts counts = owner_.CountPaths();
    log::Info("[multipath] degraded retry %d/%d: triggering PathShortageCallback (active=%d, total=%d)", i,
              timings_.degraded_retry_max, counts.active, counts.total);
    triggerPathShortageCallback(counts.active, counts.total);
  }
}

asio::awaitable<common::Status> MultipathHealth::waitForActivePath(std::chrono::nanoseconds limit) {
  const Signal& closed = owner_.ClosedSignal();
  const TimePoint deadline = clock_->Now() + limit;
  while (!closed.IsSet()) {
    if (getState() == MultipathState::kDegraded) co_return MultipathError(kErrNoActivePath);
    if (owner_.CountPaths().active > 0) co_return common::Status();
    const TimePoint now = clock_->Now();
    // Strictly greater: a pass at exactly the deadline still checks once more and sleeps zero.
    if (now > deadline) co_return MultipathError(kErrNoActivePath);
    // Each pass without an active path runs the state check, which may move recovering to
    // degraded. The state is read again right after, so the wait ends on that same pass.
    checkAndUpdateState();
    if (getState() == MultipathState::kDegraded) co_return MultipathError(kErrNoActivePath);
    // Sleeps the poll interval or the time left, whichever is less; for example, 30 ms left with a
    // 100 ms poll sleeps 30 ms.
    const auto pause = std::min<std::chrono::nanoseconds>(deadline - now, timings_.active_path_poll);
    const bool slept = co_await SleepUnless(clock_->RealDuration(pause), closed);
    if (!slept) co_return ErrConnClosed();
  }
  co_return ErrConnClosed();
}

}  // namespace zelto::j6
