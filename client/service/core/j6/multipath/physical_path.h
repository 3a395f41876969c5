// One path of a multipath connection with its state, counters and metrics. Active paths are written and
// read; draining paths are only read; closed paths are neither.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "client/service/core/j6/multipath/path_metrics.h"
#include "client/service/core/j6/notifier.h"
#include "client/service/core/j6/path_conn.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

enum class PhysicalPathState : int { kActive = 0, kDraining = 1, kClosed = 2 };

// "active", "draining", "closed"; any other value "unknown".
const char* ToString(PhysicalPathState state);

// Snapshot of one path.
struct PathStats {
  std::uint64_t ID = 0;
  std::string State;
  std::chrono::nanoseconds Age{0};
  std::uint64_t BytesRead = 0;
  std::uint64_t BytesWritten = 0;
  std::optional<TimePoint> LastReadAt;  // none before the first read
  std::optional<TimePoint> LastWriteAt;
  std::chrono::nanoseconds RTT{0};  // 500 ms without a sample
  std::chrono::nanoseconds Jitter{0};
  std::uint64_t SuccessCount = 0;  // writes
  std::uint64_t FailureCount = 0;
  double Score = 0;  // lower is better
  bool HasValidRTT = false;
};

class PhysicalPathConn {
 public:
  PhysicalPathConn(std::uint64_t id, std::shared_ptr<PathConn> conn, TimePoint added_at,
                   std::chrono::nanoseconds max_age);

  std::uint64_t ID() const { return id; }
  PathConn& Conn() const { return *conn; }
  PathMetrics& Metrics() { return metrics; }
  const Signal& CloseSignal() const { return closeCh; }

  PhysicalPathState State() const;
  bool IsActive() const { return State() == PhysicalPathState::kActive; }
  // Every change goes through here and is logged, also when the state stays the same.
  void setState(PhysicalPathState next);

  void RecordRead(std::size_t bytes, TimePoint now);
  void RecordWrite(std::size_t bytes, TimePoint now);

  std::chrono::nanoseconds Age(TimePoint now) const { return now - addedAt; }
  // Active and in the connection for longer than its maximum age (0: never expires).
  bool Expired(TimePoint now) const;
  // True for the one caller that may start this path's drain timer.
  bool StartDrain() { return !drainStarted.exchange(true); }

  // Once: signals the close, marks the path closed and closes its connection.
  void close();

  PathStats getStatsSnapshot(TimePoint now);

 private:
  const std::uint64_t id;
  const std::shared_ptr<PathConn> conn;
  PhysicalPathState state = PhysicalPathState::kActive;
  const TimePoint addedAt;
  const std::chrono::nanoseconds maxAge;
  std::atomic<std::uint64_t> bytesRead{0};
  std::atomic<std::uint64_t> bytesWritten{0};
  std::optional<TimePoint> lastReadAt;
  std::optional<TimePoint> lastWriteAt;
  PathMetrics metrics;
  Signal closeCh;  // set once: closing happens once
  std::atomic<bool> drainStarted{false};
  mutable std::shared_mutex mu;  // over state, lastReadAt and lastWriteAt
};

}  // namespace zelto::j6
