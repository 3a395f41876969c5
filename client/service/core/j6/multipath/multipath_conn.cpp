/*
 * Spreads one logical connection over several physical paths. AddPath registers a path and spawns
 * a readLoop that pushes each received message into readQueue; Read, ReadUnit and PopMessage take
 * messages back out in arrival order across all paths. WriteMessages sends each batch whole on one
 * active path, preferring the last one used, and drains paths whose write fails. health_ rechecks
 * the state after paths are added, drained or expire; drainTimeout and removePathByID close and
 * drop paths. Close stops everything, and Shutdown also waits for the spawned tasks.
 */
#include "client/service/core/j6/multipath/multipath_conn.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <exception>
#include <utility>

#include "client/service/core/j6/multipath/multipath_errors.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

// Chunks from all paths share this bound; once 256 are queued, every readLoop waits in Push.
constexpr std::size_t kReadQueueCapacity = 256;

// Go's Duration.Round(time.Second): halves away from zero.
nanoseconds RoundedToSeconds(nanoseconds d) {
  // Adds half a second, then truncates: 1.4s gives 1s and 1.5s gives 2s.
  const nanoseconds second = std::chrono::seconds(1);
  return (d + second / 2) / second * second;
}

}  // namespace

MultipathOption WithPathMaxAge(nanoseconds max_age) {
  return [max_age](MultipathConn& conn) { conn.physicalPathMaxAge = max_age; };
}

MultipathOption WithClock(std::shared_ptr<const Clock> clock) {
  return [clock = std::move(clock)](MultipathConn& conn) { conn.clock_ = clock; };
}

MultipathOption WithTimings(const MultipathTimings& timings) {
  return [timings](MultipathConn& conn) { conn.timings_ = timings; };
}

std::shared_ptr<MultipathConn> NewMultipathConn(asio::any_io_executor executor,
                                                const std::vector<MultipathOption>& options) {
  return std::make_shared<MultipathConn>(MultipathConn::PrivateTag{}, std::move(executor), options);
}

MultipathConn::MultipathConn(PrivateTag, asio::any_io_executor executor,
                             const std::vector<MultipathOption>& options)
    : executor_(std::move(executor)), readQueue(kReadQueueCapacity) {
  // Options run before health_ is built, so health_ receives the clock and timings they chose.
  for (const auto& option : options) option(*this);
  health_ = std::make_unique<MultipathHealth>(static_cast<HealthOwner&>(*this), clock_, timings_);
  log::Debug("[multipath] created (maxAge: %v)", physicalPathMaxAge);
}

common::Status MultipathConn::AddPath(std::shared_ptr<PathConn> conn) {
  std::shared_ptr<PhysicalPathConn> path;
  bool first_path = false;
  {
    std::unique_lock lock(mu);
    // A closed connection accepts no new paths.
    if (closeCh.IsSet()) return ErrConnClosed();
    // IDs only grow, so a later path has the larger ID, which the tie-break in getActivePaths
    // uses.
    const std::uint64_t id = nextID++;
    path = std::make_shared<PhysicalPathConn>(id, conn, clock_->Now(), physicalPathMaxAge);
    paths.emplace(id, path);
    // True only when no earlier AddPath has set hadActivePath.
    first_path = !hadActivePath;
    hadActivePath = true;
    // The first path's addresses stand for the whole connection.
    if (!localAddr) {
      localAddr = conn->LocalAddr();
      remoteAddr = conn->RemoteAddr();
    }
  }
  health_->checkAndUpdateState();
  // When the state is already Normal after the check, the first path is announced as a
  // Normal-to-Normal change.
  if (first_path && health_->getState() == MultipathState::kNormal) {
    log::Debug("[multipath] first path added, triggering StateNormal callback");
    health_->triggerStateChangeCallback(MultipathState::kNormal, MultipathState::kNormal);
  }
  if (auto* rtt_source = dynamic_cast<RTTCallbackSetter*>(conn.get())) {
    // Weak: the path owns its connection, which keeps the callback.
    rtt_source->SetRTTCallback([weak = std::weak_ptr<PhysicalPathConn>(path)](nanoseconds sample) {
      const auto target = weak.lock();
      if (!target) return;
      target->Metrics().RecordRTT(sample);
      log::Trace("[multipath] path#%d RTT recorded: %v (score: %.2f)", target->ID(), sample,
                 target->Metrics().Score());
    });
  }
  // Wakes PopMessage callers that are waiting for a first path.
  pathCond.NotifyAll();
  // The task holds a shared_ptr to the connection, which keeps it alive while the loop runs.
  tasks_.Spawn(executor_, "j6.readLoop",
               [self = shared_from_this(), path]() { return self->readLoop(path); });
  log::Info("[multipath] path#%d added (total: %d)", path->ID(), PathCount());
  return {};
}

asio::awaitable<void> MultipathConn::readLoop(std::shared_ptr<PhysicalPathConn> path) {
  const std::uint64_t id = path->ID();
  try {
    // Ends on connection close, on the path's close signal, or when the path reaches the closed
    // state.
    while (!closeCh.IsSet() && !path->CloseSignal().IsSet() && path->State() != PhysicalPathState::kClosed) {
      auto message = co_await path->Conn().ReadMessage();
      if (!message.ok()) {
        const common::Error& error = message.error();
        if (IsEndOfStream(error)) {
          log::Debug("[multipath] path#%d EOF", id);
        } else if (error.IsTimeoutInChain()) {
          log::Warn("[multipath] path#%d read timeout (ping/pong failed)", id);
        } else {
          log::Warn("[multipath] path#%d read error: %v", id, error);
        }
        // Only a path that is still active is marked draining; the health state is then rechecked
        // because an active path was lost.
        if (path->IsActive()) {
          path->setState(PhysicalPathState::kDraining);
          health_->checkAndUpdateState();
        }
        break;
      }
      // Empty messages are skipped and never queued.
      if (message->empty()) continue;
      const std::size_t size = message->size();
      path->RecordRead(size, clock_->Now());
      // A chunk is never put into the queue of a closed connection.
      if (closeCh.IsSet()) break;
      // A named chunk: GCC 12 destroys a braced temporary passed to a coroutine twice.
      readChunk chunk{std::move(*message), id};
      // Waits while the queue is full; false means the queue was closed, which ends the loop.
      const bool queued = co_await readQueue.Push(std::move(chunk));
      if (!queued) break;
      log::Trace("[multipath] path#%d read %d bytes -> queue", id, size);
    }
  } catch (const std::exception& e) {
    log::Debug("[multipath] path#%d readLoop panic recovered: %v", id, e.what());
    // An exception closes the path, so the check below removes it.
    path->close();
  }
  const PhysicalPathState state = path->State();
  // Removed only when draining or closed; a path that left the loop while still active is not
  // removed here.
  if (state == PhysicalPathState::kDraining || state == PhysicalPathState::kClosed) removePathByID(id);
}

std::size_t MultipathConn::TakeFromReadBuf(std::span<std::byte> buffer) {
  std::lock_guard lock(readBufMu);
  // The unread part of the held message, or 0 when nothing is held.
  const std::size_t n = std::min(buffer.size(), readBuf.size() - read_buf_offset_);
  if (n == 0) return 0;
  std::memcpy(buffer.data(), readBuf.data() + read_buf_offset_, n);
  read_buf_offset_ += n;
  // Once fully read, the held message is dropped and the offset reset.
  if (read_buf_offset_ == readBuf.size()) {
    readBuf.clear();
    read_buf_offset_ = 0;
  }
  return n;
}

asio::awaitable<common::Result<std::size_t>> MultipathConn::Read(std::span<std::byte> buffer) {
  if (closeCh.IsSet()) co_return ErrConnClosed();
  // Leftover bytes of an earlier message are returned on their own, without popping another
  // message.
  if (const std::size_t n = TakeFromReadBuf(buffer); n > 0) co_return n;
  auto message = co_await PopMessage();
  if (!message) co_return message.error();
  const std::size_t n = std::min(buffer.size(), message->size());
  std::memcpy(buffer.data(), message->data(), n);
  // Example: an 8-byte buffer and a 20-byte message copy 8 bytes and keep the message with offset
  // 8 for the next Read.
  if (n < message->size()) {
    std::lock_guard lock(readBufMu);
    readBuf = std::move(*message);
    read_buf_offset_ = n;
  }
  co_return n;
}

asio::awaitable<common::Result<std::vector<std::byte>>> MultipathConn::ReadUnit() {
  if (closeCh.IsSet()) co_return ErrConnClosed();
  {
    std::lock_guard lock(readBufMu);
    if (read_buf_offset_ < readBuf.size()) {
      // The already-read part is cut off, so the caller gets only the unread rest as one unit.
      readBuf.erase(readBuf.begin(), readBuf.begin() + static_cast<std::ptrdiff_t>(read_buf_offset_));
      read_buf_offset_ = 0;
      co_return std::exchange(readBuf, {});
    }
  }
  co_return co_await PopMessage();
}

asio::awaitable<common::Result<std::vector<std::byte>>> MultipathConn::PopMessage() {
  std::optional<std::chrono::steady_clock::time_point> timer_expiry;
  {
    std::shared_lock lock(deadlineMu);
    // The deadline is in clock_'s time; the time left is turned into a real steady_clock expiry
    // for the queue wait.
    if (readDeadline) {
      const nanoseconds left = *readDeadline - clock_->Now();
      // A deadline that has already passed fails at once, before any wait.
      if (left <= nanoseconds(0)) co_return TimeoutError("read");
      timer_expiry = std::chrono::steady_clock::now() + clock_->RealDuration(left);
    }
  }

  // No path at all: wait for one (or the close), whatever the deadline says.
  const auto executor = co_await asio::this_coro::executor;
  // Rechecked after each wakeup from pathCond, which both AddPath and Close notify.
  while (true) {
    const Wakeup wakeup(executor);
    const auto subscription = pathCond.Subscribe(wakeup);
    if (closeCh.IsSet() || PathCount() > 0) break;
    co_await wakeup.Wait();
  }
  if (closeCh.IsSet()) co_return ErrConnClosed();

  auto popped = co_await readQueue.Pop(timer_expiry);
  // TimedOut can only arise with a deadline, since without one Pop gets no expiry.
  if (std::holds_alternative<ChunkQueue::TimedOut>(popped)) co_return TimeoutError("read");
  if (std::holds_alternative<ChunkQueue::Closed>(popped)) {
    // A closed queue means the connection is closed when closeCh is set, and end of stream
    // otherwise.
    if (closeCh.IsSet()) co_return ErrConnClosed();
    co_return EndOfStream();
  }
  co_return std::move(std::get<readChunk>(popped).data);
}

asio::awaitable<common::Result<std::size_t>> MultipathConn::Write(std::span<const std::byte> buffer) {
  // A single write is sent as a batch of one message.
  const std::span<const std::byte> one[] = {buffer};
  co_return co_await WriteMessages(one);
}

asio::awaitable<common::Result<std::size_t>> MultipathConn::WriteMessages(
    std::span<const std::span<const std::byte>> messages) {
  if (closeCh.IsSet()) co_return ErrConnClosed();
  std::size_t bytes = 0;
  for (const auto& message : messages) bytes += message.size();
  // Writing nothing returns 0 without touching paths or deadlines.
  if (bytes == 0) co_return std::size_t{0};

  // Expired paths are drained first, so they are not chosen below.
  checkExpiredPaths();
  std::optional<TimePoint> deadline;
  {
    std::shared_lock lock(deadlineMu);
    deadline = writeDeadline;
  }
  // A write deadline that has already passed fails before any wait for a path.
  if (deadline && clock_->Now() > *deadline) co_return TimeoutError("write");

  const common::Status ready = co_await health_->waitForActivePath(timings_.active_path_wait);
  if (!ready) co_return ready.error();
  auto candidates = getActivePaths();
  // Paths can become inactive between the wait and this snapshot.
  if (candidates.empty()) co_return MultipathError(kErrNoActivePath);
  KeepLastWritePathFirst(candidates);

  std::optional<common::Error> last_error;
  for (const auto& path : candidates) {
    // A path's state may change while earlier candidates are being tried.
    if (!path->IsActive()) continue;
    // Without a connection deadline, each path gets path_write_timeout counted from now.
    const TimePoint path_deadline = deadline ? *deadline : clock_->Now() + timings_.path_write_timeout;
    common::Status written = co_await path->Conn().WriteMessages(messages, path_deadline);
    if (written) {
      // Remembered so the next write starts on this path.
      last_write_path_.store(path->ID());
      path->RecordWrite(bytes, clock_->Now());
      path->Metrics().RecordSuccess();
      log::Trace("[multipath] write %d bytes via path#%d (score: %.2f, rtt: %v)", bytes, path->ID(),
                 path->Metrics().Score(), path->Metrics().GetRTT());
      co_return bytes;
    }
    path->Metrics().RecordFailure();
    log::Warn("[multipath] path#%d write failed: %v, trying next", path->ID(), written.error());
    // A failed path is drained, and the next candidate gets the whole batch.
    path->setState(PhysicalPathState::kDraining);
    last_error = written.error();
  }
  // The last path's error is returned; kErrAllPathsFailed is returned only when no candidate was
  // still active.
  if (last_error) co_return *last_error;
  co_return MultipathError(kErrAllPathsFailed);
}

std::vector<std::shared_ptr<PhysicalPathConn>> MultipathConn::getActivePaths() const {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<PhysicalPathConn>> active;
  for (const auto& [id, path] : paths) {
    if (path->IsActive()) active.push_back(path);
  }
  // B goes before A when only B has an RTT sample, or both or neither have one and B scores lower, or the
  // scores are equal and B is newer.
  auto preferred = [](PhysicalPathConn& b, PhysicalPathConn& a) {
    const bool b_valid = b.Metrics().HasValidRTT();
    const bool a_valid = a.Metrics().HasValidRTT();
    if (b_valid != a_valid) return b_valid;
    const double b_score = b.Metrics().Score();
    const double a_score = a.Metrics().Score();
    return b_score < a_score || (b_score == a_score && b.ID() > a.ID());
  };
  // Each round puts the most preferred remaining path at position i, so the list runs from best to
  // worst; WorstActivePath reads its end.
  for (std::size_t i = 0; i < active.size(); ++i) {
    for (std::size_t j = i + 1; j < active.size(); ++j) {
      if (preferred(*active[j], *active[i])) std::swap(active[i], active[j]);
    }
  }
  return active;
}

// The server joins the paths' messages in the order they reach it, so a write that moved to another path
// while earlier ones were still on their way could overtake them and break the byte stream. Writes stay
// on the path that took the last one while it is active; the preference order picks the path when that one
// failed, drains or expired.
void MultipathConn::KeepLastWritePathFirst(std::vector<std::shared_ptr<PhysicalPathConn>>& candidates) const {
  const std::uint64_t last = last_write_path_.load();
  const auto it = std::find_if(candidates.begin(), candidates.end(),
                               [last](const auto& path) { return path->ID() == last; });
  // rotate moves only the found path to the front and keeps the rest in preference order: [3, 1,
  // 5] with last 5 gives [5, 3, 1]. An unknown or removed ID leaves the list unchanged.
  if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
}

void MultipathConn::checkExpiredPaths() {
  std::vector<std::uint64_t> expired;
  {
    std::shared_lock lock(mu);
    const TimePoint now = clock_->Now();
    for (const auto& [id, path] : paths) {
      if (path->Expired(now)) expired.push_back(id);
    }
  }
  for (const std::uint64_t id : expired) {
    // Looked up again outside the lock, because the path may have been removed or drained since it
    // was collected.
    const auto path = FindPath(id);
    if (!path || !path->IsActive()) continue;
    log::Info("[multipath] path#%d expired (age: %v), marking as draining", id,
              RoundedToSeconds(path->Age(clock_->Now())));
    path->setState(PhysicalPathState::kDraining);
    // A drain timer is spawned only when StartDrain returns true.
    if (path->StartDrain()) {
      tasks_.Spawn(executor_, "j6.drainTimeout",
                   [self = shared_from_this(), path]() { return self->drainTimeout(path); });
    }
  }
  // The health state is rechecked even when nothing expired.
  health_->checkAndUpdateState();
}

std::optional<PathStats> MultipathConn::WorstActivePath() const {
  const auto active = getActivePaths();
  if (active.empty()) return std::nullopt;
  // The list is sorted best first, so its last entry is the worst.
  return active.back()->getStatsSnapshot(clock_->Now());
}

bool MultipathConn::DrainPath(std::uint64_t id) {
  const auto path = FindPath(id);
  // Returns false for an unknown or no longer active path, and changes nothing then.
  if (!path || !path->IsActive()) return false;
  path->setState(PhysicalPathState::kDraining);
  if (path->StartDrain()) {
    tasks_.Spawn(executor_, "j6.drainTimeout",
                 [self = shared_from_this(), path]() { return self->drainTimeout(path); });
  }
  health_->checkAndUpdateState();
  return true;
}

asio::awaitable<void> MultipathConn::drainTimeout(std::shared_ptr<PhysicalPathConn> path) {
  const bool timed_out =
      co_await SleepUnless(clock_->RealDuration(timings_.drain_timeout), closeCh, &path->CloseSignal());
  // False when the connection or the path closed first; nothing is left to do then.
  if (!timed_out) co_return;
  // A path that left the draining state in the meantime is kept.
  if (path->State() != PhysicalPathState::kDraining) co_return;
  log::Warn("[multipath] path#%d drain timeout, force closing", path->ID());
  removePathByID(path->ID());
}

std::shared_ptr<PhysicalPathConn> MultipathConn::FindPath(std::uint64_t id) const {
  std::shared_lock lock(mu);
  const auto it = paths.find(id);
  return it == paths.end() ? nullptr : it->second;
}

void MultipathConn::removePathByID(std::uint64_t id) {
  std::shared_ptr<PhysicalPathConn> removed;
  {
    std::unique_lock lock(mu);
    const auto it = paths.find(id);
    if (it == paths.end()) return;
    removed = std::move(it->second);
    paths.erase(it);
  }
  // Closed after the lock is released; a second removal of the same ID finds nothing and returns.
  removed->close();
  log::Info("[multipath] path#%d removed (remaining: %d)", id, PathCount());
}

common::Status MultipathConn::Close() {
  // Set returns false when already closed, so repeated Close calls do nothing and succeed.
  if (!closeCh.Set()) return {};
  // Wakes PopMessage callers waiting for a path so they see the close.
  pathCond.NotifyAll();
  {
    std::unique_lock lock(mu);
    for (auto& [id, path] : paths) path->close();
    paths.clear();
  }
  // Closing the queue wakes readers in Pop and any readLoop blocked in Push.
  readQueue.Close();
  log::Info("[multipath] closed");
  return {};
}

void MultipathConn::Shutdown() {
  (void)Close();
  // Waits for the readLoop, drainTimeout and retry tasks once everything is closed.
  tasks_.StopAndWait();
}

NetAddr MultipathConn::LocalAddr() const {
  std::shared_lock lock(mu);
  // Placeholders until the first path sets the addresses.
  return localAddr.value_or(NetAddr{"multipath", "local"});
}

NetAddr MultipathConn::RemoteAddr() const {
  std::shared_lock lock(mu);
  return remoteAddr.value_or(NetAddr{"multipath", "remote"});
}

common::Status MultipathConn::SetDeadline(std::optional<TimePoint> deadline) {
  std::unique_lock lock(deadlineMu);
  // Sets both deadlines to the same value; nullopt clears both.
  readDeadline = writeDeadline = deadline;
  return {};
}

common::Status MultipathConn::SetReadDeadline(std::optional<TimePoint> deadline) {
  std::unique_lock lock(deadlineMu);
  readDeadline = deadline;
  return {};
}

common::Status MultipathConn::SetWriteDeadline(std::optional<TimePoint> deadline) {
  std::unique_lock lock(deadlineMu);
  writeDeadline = deadline;
  return {};
}

int MultipathConn::PathCount() const {
  std::shared_lock lock(mu);
  return static_cast<int>(paths.size());
}

int MultipathConn::ActivePathCount() const {
  return CountPaths().active;
}

PathCounts MultipathConn::CountPaths() const {
  std::shared_lock lock(mu);
  PathCounts counts;
  counts.total = static_cast<int>(paths.size());
  // Taken under one lock, so total, active and the flag agree with each other.
  counts.hadActivePath = hadActivePath;
  for (const auto& [id, path] : paths) counts.active += path->IsActive() ? 1 : 0;
  return counts;
}

MultipathStats MultipathConn::Stats() const {
  MultipathStats stats;
  std::vector<std::shared_ptr<PhysicalPathConn>> snapshot;
  {
    std::shared_lock lock(mu);
    stats.TotalPaths = static_cast<int>(paths.size());
    // Paths are copied under the lock and snapshotted outside it.
    for (const auto& [id, path] : paths) snapshot.push_back(path);
  }
  const TimePoint now = clock_->Now();
  for (const auto& path : snapshot) {
    stats.Paths.push_back(path->getStatsSnapshot(now));
    if (path->IsActive()) ++stats.ActivePaths;
  }
  return stats;
}

void MultipathConn::SetPathShortageCallback(PathShortageCallback callback) {
  health_->SetPathShortageCallback(std::move(callback));
}

void MultipathConn::SetStateChangeCallback(StateChangeCallback callback) {
  health_->SetStateChangeCallback(std::move(callback));
}

void MultipathConn::StartDegradedRetryTask() {
  tasks_.Spawn(executor_, "j6.degradedRetry",
               [self = shared_from_this()]() { return self->health_->RunDegradedRetry(); });
}

}  // namespace zelto::j6
