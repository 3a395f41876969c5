// The client side of the stream multiplexer (protocol version 1, wire-compatible with xtaci/smux): many
// streams over one byte stream to the tunnel server, normally the session's multipath connection.
//
//   auto session = NewMuxClient(executor, transport, MuxConfig{});
//   auto stream = co_await (*session)->OpenStream();   // SYN with ids 3, 5, 7, ...
//   co_await (*stream)->Write(bytes);                  // PSH frames of at most max_frame_size bytes
//   (*stream)->Close();                                // FIN
//   (*session)->Shutdown();                            // closes the transport, waits for the tasks
//
// Tasks: a reader ("j6.muxRecv"), a writer ("j6.muxSend") and the keep-alive ("j6.muxKeepAlive"), on the
// executor given at creation. Streams are opened only here: a SYN from the server is ignored, since a
// queue of streams nobody accepts would fill up and stall the session.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "client/service/common/error.h"
#include "client/service/core/j6/async.h"
#include "client/service/core/j6/mux/mux_send_queue.h"
#include "client/service/core/j6/net_conn.h"
#include "client/service/core/j6/task_group.h"
#include "client/service/core/j6/timing.h"

namespace zelto::j6 {

class MuxStream;

// The defaults are the J6 client's settings.
struct MuxConfig {
  int version = 1;
  // A NOP goes out this often; a check this often closes a session that received no frame header since
  // the previous check.
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds keep_alive_timeout = std::chrono::seconds(15);
  std::size_t max_frame_size = 32768;  // PSH payload
  // Received stream data not yet read; at or beyond it the session stops reading the transport.
  std::size_t max_receive_buffer = 4194304;
  std::size_t max_stream_buffer = 524288;  // a window of version 2 only; checked, otherwise unused
  // How long opening or closing a stream waits for its frame to be written.
  std::chrono::nanoseconds open_close_timeout = std::chrono::seconds(30);
  std::size_t send_queue_capacity = 1024;
  std::shared_ptr<const Clock> clock = SteadyClock();
};

common::Status VerifyConfig(const MuxConfig& config);

// "invalid protocol": a received frame of another version or with an unknown command.
common::Error MuxProtocolError();
// "stream id overflows, should start a new connection".
common::Error MuxGoAway();

class MuxSession final : public std::enable_shared_from_this<MuxSession> {
 public:
  struct PrivateTag {};
  MuxSession(PrivateTag, boost::asio::any_io_executor executor, std::shared_ptr<NetConn> transport,
             MuxConfig config);
  MuxSession(const MuxSession&) = delete;
  MuxSession& operator=(const MuxSession&) = delete;

  // Sends the SYN of a new stream (without waiting for any answer). Fails with ClosedPipe() once closed,
  // MuxGoAway() when the ids are used up, the transport's read or write error, or MuxTimeout() when the
  // SYN could not be written within open_close_timeout.
  boost::asio::awaitable<common::Result<std::shared_ptr<MuxStream>>> OpenStream();

  // Ends every stream and closes the transport, without waiting for the tasks; later calls fail with
  // ClosedPipe().
  common::Status Close();
  // Close, then wait until the tasks have ended. Never on a thread that runs the session's executor.
  void Shutdown();

  bool IsClosed() const { return die_.IsSet(); }
  // Open streams; 0 once closed.
  int NumStreams() const;
  const Signal& CloseSignal() const { return die_; }

  NetAddr LocalAddr() const { return transport_->LocalAddr(); }
  NetAddr RemoteAddr() const { return transport_->RemoteAddr(); }

 private:
  friend class MuxStream;
  friend struct MuxSessionTestAccess;
  friend common::Result<std::shared_ptr<MuxSession>> NewMuxClient(boost::asio::any_io_executor,
                                                                  std::shared_ptr<NetConn>, const MuxConfig&);

  // A failure that ends reading or writing for good: the first one is kept.
  struct Failure {
    Signal happened;
    std::mutex mu;
    std::optional<common::Error> error;
    void Set(const common::Error& e);
    common::Error Get();
  };

  void Start();
  boost::asio::awaitable<void> RecvLoop();
  boost::asio::awaitable<void> SendLoop();
  boost::asio::awaitable<void> Keepalive(TimePoint started);
  boost::asio::awaitable<bool> WaitForTokens();
  // Records a failure of reception and wakes every stream's waiting read.
  void FailReception(Failure& failure, const common::Error& error);

  // Queues a frame and waits until the writer has written it; MuxTimeout() past `deadline` (on the
  // session's clock).
  boost::asio::awaitable<common::Status> WriteFrame(std::vector<std::byte> bytes, FrameClass cls,
                                                    std::optional<TimePoint> deadline);
  // The first half of WriteFrame: the queued frame, whose outcome AwaitFrame gives.
  boost::asio::awaitable<common::Result<std::shared_ptr<QueuedFrame>>> QueueFrame(
      std::vector<std::byte> bytes, FrameClass cls, std::optional<TimePoint> deadline,
      MuxSendQueue::Filler fill = {});
  // Queues a frame every stream sends once at most (its FIN) with no task waiting for it: at once, else
  // from a task of the session that waits in line for as long as it takes (MuxSendQueue::
  // TryPushBeyondCapacity). Its outcome comes by its `on_done` and `done`.
  void SendStreamEnd(std::shared_ptr<QueuedFrame> frame);
  std::optional<std::chrono::steady_clock::time_point> RealExpiry(std::optional<TimePoint> deadline) const;
  void ReturnTokens(std::size_t n);
  void StreamClosed(std::uint32_t sid);

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<NetConn> transport_;
  const MuxConfig config_;

  std::mutex id_mu_;
  std::uint32_t next_stream_id_ = 1;  // the client's ids are odd, the first one 3
  bool go_away_ = false;

  mutable std::mutex streams_mu_;
  std::map<std::uint32_t, std::shared_ptr<MuxStream>> streams_;

  std::atomic<std::int64_t> bucket_;  // receive budget left
  Notifier bucket_notify_;
  // A frame header arrived, or a full receive buffer freed the reader, since the last keep-alive check.
  std::atomic<bool> data_ready_{false};

  MuxSendQueue send_queue_;
  Signal die_;
  Failure read_failure_;
  Failure write_failure_;
  Failure proto_failure_;
  TaskGroup tasks_;
};

// Starts a client session over `transport`; fails when the configuration is not valid.
common::Result<std::shared_ptr<MuxSession>> NewMuxClient(boost::asio::any_io_executor executor,
                                                         std::shared_ptr<NetConn> transport,
                                                         const MuxConfig& config = {});

}  // namespace zelto::j6
