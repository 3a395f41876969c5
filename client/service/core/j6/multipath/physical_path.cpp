/*
 * Keeps one path's bookkeeping: its state (active, draining or closed), byte counters, last read
 * and write times, and its PathMetrics. getStatsSnapshot gathers all of these into a PathStats
 * copy. The byte counts are atomics, while the state and the two times share the shared mutex mu.
 * close runs its body only for the first caller, through the close signal.
 */
#include "client/service/core/j6/multipath/physical_path.h"

#include "client/service/common/enum_names.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

namespace {
constexpr std::array<const char*, 3> kPhysicalPathStateNames{"active", "draining", "closed"};
static_assert(kPhysicalPathStateNames.size() == common::EnumCount<PhysicalPathState::kClosed>);
}  // namespace

const char* ToString(PhysicalPathState state) {
  return common::EnumEntry(kPhysicalPathStateNames, state, "unknown");
}

PhysicalPathConn::PhysicalPathConn(std::uint64_t path_id, std::shared_ptr<PathConn> path_conn,
                                   TimePoint added_at, std::chrono::nanoseconds max_age)
    : id(path_id), conn(std::move(path_conn)), addedAt(added_at), maxAge(max_age) {}

PhysicalPathState PhysicalPathConn::State() const {
  std::shared_lock lock(mu);
  return state;
}

void PhysicalPathConn::setState(PhysicalPathState next) {
  std::unique_lock lock(mu);
  // The old state is read for the log while the write lock is held, so the logged transition is
  // the one stored.
  log::Debug("[multipath] path#%d state: %s -> %s", id, ToString(state), ToString(next));
  state = next;
}

void PhysicalPathConn::RecordRead(std::size_t bytes, TimePoint now) {
  // The byte count is atomic and added before the lock; only the timestamp needs mu.
  bytesRead.fetch_add(bytes);
  std::unique_lock lock(mu);
  lastReadAt = now;
}

void PhysicalPathConn::RecordWrite(std::size_t bytes, TimePoint now) {
  bytesWritten.fetch_add(bytes);
  std::unique_lock lock(mu);
  lastWriteAt = now;
}

bool PhysicalPathConn::Expired(TimePoint now) const {
  // A maxAge of 0 turns expiry off, and only an active path can expire, so draining and closed
  // paths never count as expired.
  return IsActive() && maxAge != std::chrono::nanoseconds(0) && Age(now) > maxAge;
}

void PhysicalPathConn::close() {
  // Every call after the first returns here, so the state change and the underlying Close happen
  // once.
  if (!closeCh.Set()) return;
  setState(PhysicalPathState::kClosed);
  (void)conn->Close();
  log::Debug("[multipath] path#%d closed (read: %d bytes, written: %d bytes)", id, bytesRead.load(),
             bytesWritten.load());
}

PathStats PhysicalPathConn::getStatsSnapshot(TimePoint now) {
  PathStats stats;
  stats.RTT = metrics.GetRTT();
  stats.Jitter = metrics.GetJitter();
  stats.SuccessCount = metrics.SuccessCount();
  stats.FailureCount = metrics.FailureCount();
  stats.Score = metrics.Score();
  stats.HasValidRTT = metrics.HasValidRTT();
  stats.ID = id;
  stats.Age = Age(now);
  stats.BytesRead = bytesRead.load();
  stats.BytesWritten = bytesWritten.load();
  // The metrics and byte counts above are read before mu is taken, so they and the fields below
  // are not one consistent moment.
  std::shared_lock lock(mu);
  stats.State = ToString(state);
  stats.LastReadAt = lastReadAt;
  stats.LastWriteAt = lastWriteAt;
  return stats;
}

}  // namespace zelto::j6
