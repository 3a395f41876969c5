// One reliable byte stream carried over several paths at once (each a WebSocket connection to the tunnel
// server). The connection adds no framing: each Write goes whole to the best active path, and Read hands
// out the messages of all paths in the order in which they arrived. The stream multiplexer is its only
// reader and writer; the multipath dialer adds the paths.
//
//   auto conn = NewMultipathConn(executor, {WithPathMaxAge(0s)});
//   conn->SetPathShortageCallback(...);        // post to the dialer's event loop
//   conn->AddPath(path);
//   auto n = co_await conn->Write(bytes);
//   ...
//   conn->Shutdown();                          // Close, then wait for the connection's tasks
//
// Tasks: one read loop per path ("j6.readLoop"), one drain timer per expired path ("j6.drainTimeout"), the
// degraded retry ("j6.degradedRetry"); all run on the executor given at creation and end after Close.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/async.h"
#include "client/service/core/j6/multipath/chunk_queue.h"
#include "client/service/core/j6/multipath/multipath_state.h"
#include "client/service/core/j6/multipath/physical_path.h"
#include "client/service/core/j6/path_conn.h"
#include "client/service/core/j6/task_group.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

struct MultipathStats {
  int TotalPaths = 0;   // paths in any state
  int ActivePaths = 0;  // paths active when their snapshot was taken
  std::vector<PathStats> Paths;
};

class MultipathConn;
using MultipathOption = std::function<void(MultipathConn&)>;

// The maximum age of each new path (300 s unless set; 0: paths never expire).
MultipathOption WithPathMaxAge(std::chrono::nanoseconds max_age);
// The clock and durations of the connection (real time and the standard durations unless set).
MultipathOption WithClock(std::shared_ptr<const Clock> clock);
MultipathOption WithTimings(const MultipathTimings& timings);

std::shared_ptr<MultipathConn> NewMultipathConn(boost::asio::any_io_executor executor,
                                                const std::vector<MultipathOption>& options = {});

class MultipathConn final : public std::enable_shared_from_this<MultipathConn>, private HealthOwner {
 public:
  struct PrivateTag {};
  MultipathConn(PrivateTag, boost::asio::any_io_executor executor,
                const std::vector<MultipathOption>& options);
  MultipathConn(const MultipathConn&) = delete;
  MultipathConn& operator=(const MultipathConn&) = delete;

  // kErrConnClosed once closed; the caller then keeps and closes `conn`.
  common::Status AddPath(std::shared_ptr<PathConn> conn);

  // For one reader at a time. Waits while the connection has no path at all (not ended by the read
  // deadline), then for a message; a message longer than `buffer` is handed out over several reads.
  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer);
  // As Read, but hands out the unread rest of the next message whole, without copying it.
  boost::asio::awaitable<common::Result<std::vector<std::byte>>> ReadUnit();
  // Sends `buffer` whole over the first active path, in order of preference, that takes it; a path whose
  // write fails is drained. Waits up to 60 s for an active path, failing at once while degraded.
  boost::asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer);
  // As Write for each of `messages`, each a message of its own, all on one path with one write where the
  // path can; the bytes sent.
  boost::asio::awaitable<common::Result<std::size_t>> WriteMessages(
      std::span<const std::span<const std::byte>> messages);

  // Closes every path and ends every wait; later calls do nothing. Does not wait for the tasks.
  common::Status Close();
  // Close, then wait until every task of the connection has ended. Never call it on a thread that runs
  // the connection's executor.
  void Shutdown();

  // The first path's addresses once a path was ever added, else network "multipath", "local"/"remote".
  NetAddr LocalAddr() const;
  NetAddr RemoteAddr() const;

  // Deadlines on the connection's clock; none clears.
  common::Status SetDeadline(std::optional<TimePoint> deadline);
  common::Status SetReadDeadline(std::optional<TimePoint> deadline);
  common::Status SetWriteDeadline(std::optional<TimePoint> deadline);

  int PathCount() const;
  int ActivePathCount() const;
  MultipathStats Stats() const;
  // The last active path in order of preference (the one Write uses last); none without active paths.
  std::optional<PathStats> WorstActivePath() const;
  // Takes an active path out of use for writes: it is removed when its read loop ends, or closed after the
  // drain time. False when no such active path exists.
  bool DrainPath(std::uint64_t id);

  void SetPathShortageCallback(PathShortageCallback callback);
  void SetStateChangeCallback(StateChangeCallback callback);

 private:
  friend MultipathOption WithPathMaxAge(std::chrono::nanoseconds);
  friend MultipathOption WithClock(std::shared_ptr<const Clock>);
  friend MultipathOption WithTimings(const MultipathTimings&);

  // HealthOwner
  PathCounts CountPaths() const override;
  const Signal& ClosedSignal() const override { return closeCh; }
  void BroadcastPathCond() override { pathCond.NotifyAll(); }
  void StartDegradedRetryTask() override;

  boost::asio::awaitable<void> readLoop(std::shared_ptr<PhysicalPathConn> path);
  boost::asio::awaitable<void> drainTimeout(std::shared_ptr<PhysicalPathConn> path);
  std::vector<std::shared_ptr<PhysicalPathConn>> getActivePaths() const;
  void KeepLastWritePathFirst(std::vector<std::shared_ptr<PhysicalPathConn>>& candidates) const;
  void checkExpiredPaths();
  void removePathByID(std::uint64_t id);
  std::shared_ptr<PhysicalPathConn> FindPath(std::uint64_t id) const;
  std::size_t TakeFromReadBuf(std::span<std::byte> buffer);
  // The next message of any path: waits as Read describes.
  boost::asio::awaitable<common::Result<std::vector<std::byte>>> PopMessage();

  const boost::asio::any_io_executor executor_;
  std::shared_ptr<const Clock> clock_ = SteadyClock();
  MultipathTimings timings_;

  mutable std::shared_mutex mu;  // over paths, nextID, localAddr, remoteAddr and hadActivePath
  std::map<std::uint64_t, std::shared_ptr<PhysicalPathConn>> paths;
  std::uint64_t nextID = 0;
  // The path of the last successful write; kNoPath before the first.
  static constexpr std::uint64_t kNoPath = UINT64_MAX;
  std::atomic<std::uint64_t> last_write_path_{kNoPath};
  ChunkQueue readQueue;
  std::vector<std::byte> readBuf;  // the unread rest of a chunk, from read_buf_offset_ on
  std::size_t read_buf_offset_ = 0;
  std::mutex readBufMu;
  Notifier pathCond;  // a path was added, the state changed or the connection closed
  std::chrono::nanoseconds physicalPathMaxAge = std::chrono::seconds(300);
  Signal closeCh;  // set once on Close: the connection's closed flag and close signal
  std::optional<NetAddr> localAddr;
  std::optional<NetAddr> remoteAddr;
  bool hadActivePath = false;
  std::optional<TimePoint> readDeadline;
  std::optional<TimePoint> writeDeadline;
  mutable std::shared_mutex deadlineMu;

  // Made after the options are applied, so that it sees the chosen clock and timings.
  std::unique_ptr<MultipathHealth> health_;
  TaskGroup tasks_;
};

}  // namespace zelto::j6
