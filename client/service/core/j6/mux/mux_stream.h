// One stream of a multiplexer session. Each Read returns bytes of one received PSH frame at most, so a
// peer that sends one datagram per frame is read one datagram per unit. One task reads (Read, ReadUnit,
// WaitReadable) at a time.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/async.h"
#include "client/service/core/j6/net_conn.h"

namespace zelto::j6 {

class MuxSession;
struct QueuedFrame;

class MuxStream final : public UnitConn, public std::enable_shared_from_this<MuxStream> {
 public:
  MuxStream(std::uint32_t id, std::shared_ptr<MuxSession> session);

  std::uint32_t ID() const { return id_; }

  // Buffered data first; then EndOfStream() after the peer's FIN or once the stream or its session is
  // closed, the session's read or protocol error, or MuxTimeout() past the read deadline.
  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  boost::asio::awaitable<common::Result<std::vector<std::byte>>> ReadUnit() override;
  // Until a Read would not wait, taking nothing: a reader holds its buffer only once there is something
  // to read.
  boost::asio::awaitable<void> WaitReadable();
  // PSH frames of at most max_frame_size bytes, in order; returns when all are written. Fails with
  // EndOfStream() after the peer's FIN and ClosedPipe() once closed.
  boost::asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer) override;
  // Queues FIN behind the stream's data and waits up to the session's open_close_timeout for it to be
  // written (MuxTimeout() when it was not; it is still sent when its turn comes). The stream is forgotten,
  // with its unread data, once the FIN is written. A second close fails with ClosedPipe().
  boost::asio::awaitable<common::Status> CloseStream();
  // The same, but returns at once.
  common::Status Close() override;

  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  common::Status SetDeadline(std::optional<TimePoint> deadline) override;
  common::Status SetReadDeadline(std::optional<TimePoint> deadline) override;
  common::Status SetWriteDeadline(std::optional<TimePoint> deadline) override;

 private:
  friend class MuxSession;

  // Waits for something to read: what `take` (run under mu_) took once there is something, else the error
  // a read gets when there is nothing left to wait for. With a void Outcome, `take` only tells whether
  // there is something, and the wait ends either way.
  template <class Outcome, class Take>
  boost::asio::awaitable<Outcome> ReadWith(Take take);

  // The FIN on its way: done once it was written, or can no longer be.
  std::shared_ptr<QueuedFrame> SendFin();

  // Called by the session's reader, under the session's stream lock.
  // The received bytes are those of `data` from `offset` on; false when the stream is closed and drops them.
  bool PushBytes(std::vector<std::byte> data, std::size_t offset = 0);
  void Fin();
  // The session's reception failed: a waiting read looks again.
  void Wake();
  // Drops unread data; its size.
  std::size_t RecycleTokens();
  // The session ended.
  void SessionClose();

  const std::uint32_t id_;
  const std::shared_ptr<MuxSession> session_;

  mutable std::mutex mu_;
  // One per received frame: its bytes from `offset` on are unread.
  struct Unit {
    std::vector<std::byte> bytes;
    std::size_t offset = 0;
  };
  std::list<Unit> buffers_;  // not a std::deque: an empty one holds 576 bytes, and most streams are idle
  bool fin_ = false;
  std::optional<TimePoint> read_deadline_;
  std::optional<TimePoint> write_deadline_;
  // Rung at data, FIN, close, a new read deadline or a failed reception; one reader waits on it at a time.
  // Kept for the stream's life: a read that waits makes no wake-up of its own.
  const Wakeup readable_;
  std::atomic<bool> closed_{false};  // here or by the session
};

}  // namespace zelto::j6
