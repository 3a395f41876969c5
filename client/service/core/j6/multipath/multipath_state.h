// The health state of a multipath connection: normal while it has an active path, recovering from the
// moment it loses the last one, degraded after more than the recovery limit (60 s) without one. Two
// callbacks report state changes and path shortages; while degraded a retry task reports the shortage
// every 5 s, at most 60 times. No timer drives the states: every check (a path added, a path's read error,
// each Write, each pass of the wait for a path) looks at the paths and moves the state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "client/service/common/error.h"
#include "client/service/core/j6/notifier.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

enum class MultipathState : int { kNormal = 0, kRecovering = 1, kDegraded = 2 };

// "normal", "recovering", "degraded"; any other value "unknown".
const char* ToString(MultipathState state);

using PathShortageCallback = std::function<void(int active, int total)>;
using StateChangeCallback = std::function<void(MultipathState old_state, MultipathState new_state)>;

struct PathCounts {
  int active = 0;
  int total = 0;
  bool hadActivePath = false;  // a path was ever added
};

// What the health state needs of its connection.
class HealthOwner {
 public:
  virtual PathCounts CountPaths() const = 0;
  virtual const Signal& ClosedSignal() const = 0;
  // Wakes the tasks waiting for a path; called on every state change.
  virtual void BroadcastPathCond() = 0;
  // Runs RunDegradedRetry on a task of the connection.
  virtual void StartDegradedRetryTask() = 0;

 protected:
  ~HealthOwner() = default;
};

class MultipathHealth {
 public:
  MultipathHealth(HealthOwner& owner, std::shared_ptr<const Clock> clock, const MultipathTimings& timings);

  // An empty callback switches the reports off. Callbacks run on the task that ran the check, with no
  // lock of the connection held; they must return quickly.
  void SetPathShortageCallback(PathShortageCallback callback);
  void SetStateChangeCallback(StateChangeCallback callback);

  MultipathState getState() const;

  // The state check. A path shortage with one active path is reported only when the (active, total) pair
  // differs from the previous check's, so a busy writer does not report it on every write.
  void checkAndUpdateState();

  // Success once a path is active; kErrNoActivePath when degraded or after `limit`; kErrConnClosed when the
  // connection closes first.
  boost::asio::awaitable<common::Status> waitForActivePath(std::chrono::nanoseconds limit);

  void triggerPathShortageCallback(int active, int total);
  void triggerStateChangeCallback(MultipathState old_state, MultipathState new_state);

  // The body of the "j6.degradedRetry" task.
  boost::asio::awaitable<void> RunDegradedRetry();

 private:
  bool setState(MultipathState next);  // true when the state changed
  void startDegradedRetry();
  bool CountsChanged(int active, int total);

  HealthOwner& owner_;
  std::shared_ptr<const Clock> clock_;
  MultipathTimings timings_;

  mutable std::shared_mutex stateMu;  // over the three fields below
  MultipathState state = MultipathState::kNormal;
  TimePoint stateChangedAt;
  TimePoint recoveryStarted;

  mutable std::shared_mutex onPathShortageMu;
  PathShortageCallback onPathShortage;
  mutable std::shared_mutex onStateChangeMu;
  StateChangeCallback onStateChange;

  std::mutex degradedRetryMu;
  bool degradedRetryRunning = false;

  std::mutex observed_mu_;
  std::optional<std::pair<int, int>> observed_counts_;  // (active, total) seen by the last check
};

}  // namespace zelto::j6
