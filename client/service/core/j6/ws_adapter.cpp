/*
 * Wraps an upgraded Beast WebSocket stream as a path connection that keeps its own heartbeat and
 * measures round-trip time. The constructor only records the endpoints. Start runs once the object
 * is owned by a shared_ptr: it installs the control-frame callback, arms the read deadline and
 * spawns the ping loop. Reads and writes are moved onto the stream's strand with RunOn. Data
 * writes and pings share a one-slot channel used as a lock, so only one write runs on the
 * connection at a time. Both watchdogs close the socket when they fire, which turns an overdue
 * operation into an error. rttMu guards the ping timestamp and the RTT callback, which
 * SetRTTCallback replaces.
 */
#include "client/service/core/j6/ws_adapter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/notifier.h"
#include "client/service/core/j6/run_on.h"
#include "client/service/core/j6/watchdog.h"
#include "client/service/log/log.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
// Awaited operations return their error code in a tuple instead of throwing, so each failure can
// be classified.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// Gorilla's wording, which the logs and error classification of the tunnel client expect.
common::Error CloseError(const websocket::close_reason& reason) {
  // For example, a close frame with code 1000 yields "websocket: close 1000".
  return common::Errorf("websocket: close %d", static_cast<int>(reason.code));
}

// Instantiated once for the plain stream type and once for the TLS stream type, by the two
// newWSAdapter overloads.
template <class NextLayer>
class BasicWSAdapter final : public WSAdapter,
                             public std::enable_shared_from_this<BasicWSAdapter<NextLayer>> {
 public:
  using Stream = websocket::stream<NextLayer>;

  // Members are initialised in declaration order. strand_ copies ws_'s executor, and the watchdogs
  // use strand_ and clock_, so ws_, strand_ and clock_ must stay declared above them.
  BasicWSAdapter(Stream ws, std::shared_ptr<const Clock> clock, const WSTimings& timings)
      : ws_(std::move(ws)),
        strand_(ws_.get_executor()),
        clock_(std::move(clock)),
        timings_(timings),
        write_lock_(strand_, 1),
        read_deadline_(strand_, clock_, [this] { CloseSocket(); }),
        write_deadline_(strand_, clock_, [this] { CloseSocket(); }) {
    // If an endpoint cannot be read, local_ or remote_ keeps its default value and the adapter
    // still works.
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    const auto local = socket.local_endpoint(ec);
    if (!ec) local_ = {"tcp", EndpointText(local)};
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) remote_ = {"tcp", EndpointText(remote)};
  }

  // The parts of creation that need the finished object; on the strand.
  void Start() {
    // The callback is stored inside ws_, which is a member, so it holds only a weak pointer; a
    // shared one would form a cycle and keep the adapter alive forever.
    std::weak_ptr<BasicWSAdapter> weak = this->shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (auto self = weak.lock()) self->OnControlFrame(kind);
    });
    // The first deadline is armed at once, so a server that never sends a ping or pong is dropped
    // pong_wait after creation.
    read_deadline_.Set(clock_->Now() + timings_.pong_wait);
    // The loop holds a shared_ptr, which keeps the adapter alive until SleepUnless yields false
    // after closeCh is set.
    asio::co_spawn(strand_, pingLoop(this->shared_from_this()), asio::detached);
    log::Debug("[ws-adapter] connection created with heartbeat and RTT measurement (pongWait: %v)",
               timings_.pong_wait);
  }

  asio::awaitable<common::Result<std::vector<std::byte>>> ReadMessage() override {
    co_return co_await RunOn(strand_, DoRead(this->shared_from_this()));
  }

  asio::awaitable<common::Status> WriteMessage(std::span<const std::byte> message,
                                               TimePoint deadline) override {
    // DoWrite sends directly from `message`, so the span must stay valid until this await
    // completes.
    co_return co_await RunOn(strand_, DoWrite(this->shared_from_this(), message, deadline));
  }

  // No close frame is sent: the server learns of the end from the closed connection.
  common::Status Close() override {
    // Only the call that sets closeCh goes on; later calls return success without posting again.
    if (!closeCh.Set()) return {};
    // The socket and the watchdogs belong to the strand, so the work is posted there. Closing the
    // socket makes a pending read or write fail.
    asio::post(strand_, [self = this->shared_from_this()] {
      self->CloseSocket();
      self->read_deadline_.Stop();
      self->write_deadline_.Stop();
    });
    return {};
  }

  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }

  void SetRTTCallback(std::function<void(std::chrono::nanoseconds)> callback) override {
    // OnControlFrame reads the callback under the same mutex.
    std::lock_guard lock(rttMu);
    onRTTMeasured = std::move(callback);
  }

 private:
  // Only the lowest TCP layer is closed, and errors are ignored. Both watchdogs and Close end up
  // here.
  void CloseSocket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // Inside a read, on the strand. Beast answers pings and close frames by itself.
  void OnControlFrame(websocket::frame_type kind) {
    // A close frame does not extend the deadline.
    if (kind == websocket::frame_type::close) return;
    // A ping or pong from the server extends the read window. Data frames never reach this
    // callback, so data does not keep the connection alive.
    read_deadline_.Set(clock_->Now() + timings_.pong_wait);
    if (kind != websocket::frame_type::pong) return;
    // The sample is taken and the callback copied under the lock, then the callback runs outside
    // it, so it may call SetRTTCallback without deadlocking. Resetting lastPingTime means a second
    // or unsolicited pong gives no sample. For example, a ping stamped at 100 ms and a pong at 142
    // ms give 42 ms.
    std::optional<std::chrono::nanoseconds> rtt;
    std::function<void(std::chrono::nanoseconds)> callback;
    {
      std::lock_guard lock(rttMu);
      if (lastPingTime) rtt = clock_->Now() - *lastPingTime;
      lastPingTime.reset();
      callback = onRTTMeasured;
    }
    if (!rtt) return;
    if (callback) callback(*rtt);
    log::Trace("[ws-adapter] RTT measured via ping-pong: %v", *rtt);
  }

  common::Error ReadError(const boost::system::error_code& ec) const {
    // websocket::error::closed means the server sent a close frame, so the error carries the
    // server's close code.
    if (ec == websocket::error::closed) return CloseError(ws_.reason());
    // Fired lets ErrorFromAsio tell a watchdog abort from another failure.
    return ErrorFromAsio(ec, read_deadline_.Fired());
  }

  static asio::awaitable<common::Result<std::vector<std::byte>>> DoRead(
      std::shared_ptr<BasicWSAdapter> self) {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await self->ws_.async_read(buffer, kNoThrow);
    if (ec) co_return self->ReadError(ec);
    // A flat_buffer holds the whole message contiguously, so one pointer and `size` cover it.
    const auto* data = static_cast<const std::byte*>(buffer.data().data());
    co_return std::vector<std::byte>(data, data + size);
  }

  // Serialises data messages and pings: one writer on the connection at a time.
  asio::awaitable<void> LockWrites() {
    const boost::system::error_code none;
    // Sending into the full one-slot channel waits until UnlockWrites empties it, so a completed
    // send means the lock is held.
    co_await write_lock_.async_send(none, kNoThrow);
  }
  void UnlockWrites() {
    // Taking the token back frees the slot for one waiting writer.
    write_lock_.try_receive([](boost::system::error_code) {});
  }

  static asio::awaitable<common::Status> DoWrite(std::shared_ptr<BasicWSAdapter> self,
                                                 std::span<const std::byte> message, TimePoint deadline) {
    co_await self->LockWrites();
    // The caller's deadline applies only while this write runs; it is cleared afterwards so it
    // cannot fire while the connection is idle.
    self->write_deadline_.Set(deadline);
    self->ws_.binary(true);
    auto [ec, written] =
        co_await self->ws_.async_write(asio::buffer(message.data(), message.size()), kNoThrow);
    self->write_deadline_.Set(std::nullopt);
    // The lock is released before the error is returned, so a failed write does not block later
    // writers.
    self->UnlockWrites();
    if (ec) co_return ErrorFromAsio(ec, self->write_deadline_.Fired());
    co_return common::Status{};
  }

  static asio::awaitable<void> sendPing(std::shared_ptr<BasicWSAdapter> self) {
    {
      std::lock_guard lock(self->rttMu);
      // The time is stamped before the write lock is taken, so the RTT includes any wait behind a
      // data write.
      self->lastPingTime = self->clock_->Now();
    }
    co_await self->LockWrites();
    // If the ping write is not done within control_write_timeout, the watchdog closes the socket.
    self->write_deadline_.Set(self->clock_->Now() + self->timings_.control_write_timeout);
    const websocket::ping_data empty;
    auto [ec] = co_await self->ws_.async_ping(empty, kNoThrow);
    self->write_deadline_.Set(std::nullopt);
    self->UnlockWrites();
    if (!ec) co_return;
    {
      std::lock_guard lock(self->rttMu);
      // After a failed ping, the timestamp is cleared so a late pong gives no sample; the failure
      // is only logged and the loop goes on.
      self->lastPingTime.reset();
    }
    log::Debug("[ws-adapter] ping failed: %v", ErrorFromAsio(ec, self->write_deadline_.Fired()));
  }

  static asio::awaitable<void> pingLoop(std::shared_ptr<BasicWSAdapter> self) {
    // No co_await in a loop condition: GCC 12 miscompiles it.
    for (bool running = true; running;) {
      // The first ping goes out at once, then one follows every ping_interval until SleepUnless
      // returns false.
      co_await sendPing(self);
      running = co_await SleepUnless(self->clock_->RealDuration(self->timings_.ping_interval), self->closeCh);
    }
  }

  Stream ws_;
  const asio::any_io_executor strand_;
  const std::shared_ptr<const Clock> clock_;
  const WSTimings timings_;
  asio::experimental::channel<void(boost::system::error_code)> write_lock_;  // full while a write runs
  Watchdog read_deadline_;
  Watchdog write_deadline_;
  Signal closeCh;
  NetAddr local_;
  NetAddr remote_;

  std::mutex rttMu;  // over lastPingTime and onRTTMeasured
  std::optional<TimePoint> lastPingTime;
  std::function<void(std::chrono::nanoseconds)> onRTTMeasured;
};

// Start is not called from the constructor because shared_from_this needs an owning shared_ptr
// first.
template <class NextLayer>
std::shared_ptr<WSAdapter> MakeAdapter(websocket::stream<NextLayer> ws, std::shared_ptr<const Clock> clock,
                                       const WSTimings& timings) {
  auto adapter = std::make_shared<BasicWSAdapter<NextLayer>>(std::move(ws), std::move(clock), timings);
  adapter->Start();
  return adapter;
}

}  // namespace

std::shared_ptr<WSAdapter> newWSAdapter(PlainWebSocket ws, std::shared_ptr<const Clock> clock,
                                        const WSTimings& timings) {
  return MakeAdapter(std::move(ws), std::move(clock), timings);
}

std::shared_ptr<WSAdapter> newWSAdapter(TLSWebSocket ws, std::shared_ptr<const Clock> clock,
                                        const WSTimings& timings) {
  return MakeAdapter(std::move(ws), std::move(clock), timings);
}

}  // namespace zelto::j6
