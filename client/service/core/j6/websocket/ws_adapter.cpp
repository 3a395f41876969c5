#include "client/service/core/j6/websocket/ws_adapter.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/core/j6/async.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/websocket/watchdog.h"
#include "client/service/core/j6/websocket/ws_deflate.h"
#include "client/service/core/j6/websocket/ws_frame.h"
#include "client/service/log/log.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kFramePayloadBytes = 4096;      // per frame the client sends
constexpr std::size_t kReadLimit = 16 * 1024 * 1024;  // one message, inflated or not
constexpr std::size_t kReadChunk = 64 * 1024;         // bytes asked of the socket per read
constexpr std::uint16_t kCloseNoStatus = 1005;        // a close frame without a code

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// Gorilla's wording, which the logs and error classification of the tunnel client expect.
common::Error CloseError(std::uint16_t code) {
  return common::Errorf("websocket: close %d", static_cast<int>(code));
}

std::uint16_t CloseCode(std::span<const std::byte> payload) {
  if (payload.size() < 2) return kCloseNoStatus;
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(payload[0]) << 8 |
                                    std::to_integer<unsigned>(payload[1]));
}

// Mask keys from the system's secure generator, drawn a batch at a time.
class MaskKeys {
 public:
  std::optional<WSMaskKey> Next() {
    if (next_ == pool_.size()) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(pool_.data()), static_cast<int>(pool_.size())) != 1) {
        return std::nullopt;
      }
      next_ = 0;
    }
    WSMaskKey key;
    std::memcpy(key.data(), pool_.data() + next_, key.size());
    next_ += key.size();
    return key;
  }

 private:
  std::array<std::byte, 1024> pool_;
  std::size_t next_ = pool_.size();
};

// Bytes read from the connection and not yet taken as frames.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::vector<std::byte> initial) : bytes_(std::move(initial)), end_(bytes_.size()) {}

  std::span<const std::byte> Data() const { return {bytes_.data() + begin_, end_ - begin_}; }
  void Consume(std::size_t n) { begin_ += n; }

  // Room for at least `at_least` more bytes, at the end of the unread ones.
  std::span<std::byte> Prepare(std::size_t at_least) {
    if (begin_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const std::size_t wanted = end_ + std::max(at_least, kReadChunk);
    if (bytes_.size() < wanted) bytes_.resize(wanted);
    return {bytes_.data() + end_, bytes_.size() - end_};
  }
  void Commit(std::size_t n) { end_ += n; }

 private:
  std::vector<std::byte> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One message being received, frame by frame. The payload buffer keeps its room from message to message.
struct IncomingMessage {
  bool started = false;
  bool compressed = false;
  std::vector<std::byte> payload;

  void Restart() {
    constexpr std::size_t kKeptRoom = 1 << 20;  // what a rare huge message leaves held is given back
    started = compressed = false;
    payload.clear();
    if (payload.capacity() > kKeptRoom) payload.shrink_to_fit();
  }
};

template <class Stream>
class BasicWSAdapter final : public WSAdapter, public std::enable_shared_from_this<BasicWSAdapter<Stream>> {
 public:
  BasicWSAdapter(UpgradedConnection<Stream> conn, std::shared_ptr<const Clock> clock,
                 const WSTimings& timings)
      : stream_(std::move(conn.stream)),
        received_(std::move(conn.received)),
        compressed_(conn.compressed),
        strand_(stream_.get_executor()),
        clock_(std::move(clock)),
        timings_(timings),
        write_lock_(strand_, 1),
        read_deadline_(strand_, clock_, [this] { CloseSocket(); }),
        write_deadline_(strand_, clock_, [this] { CloseSocket(); }) {
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(stream_);
    const auto local = socket.local_endpoint(ec);
    if (!ec) local_ = {"tcp", EndpointText(local)};
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) remote_ = {"tcp", EndpointText(remote)};
  }

  // The parts of creation that need the finished object; on the strand.
  void Start() {
    read_deadline_.Set(clock_->Now() + timings_.pong_wait);
    asio::co_spawn(strand_, pingLoop(this->shared_from_this()), asio::detached);
    log::Debug("[ws-adapter] connection created with heartbeat and RTT measurement (pongWait: %v)",
               timings_.pong_wait);
  }

  asio::awaitable<common::Result<std::vector<std::byte>>> ReadMessage() override {
    co_return co_await RunOn(strand_, DoRead(this->shared_from_this()));
  }

  asio::awaitable<common::Status> WriteMessage(std::span<const std::byte> message,
                                               TimePoint deadline) override {
    const std::span<const std::byte> one[] = {message};
    co_return co_await RunOn(strand_, DoWrite(this->shared_from_this(), one, deadline));
  }

  asio::awaitable<common::Status> WriteMessages(std::span<const std::span<const std::byte>> messages,
                                                TimePoint deadline) override {
    co_return co_await RunOn(strand_, DoWrite(this->shared_from_this(), messages, deadline));
  }

  // No close frame is sent: the server learns of the end from the closed connection.
  common::Status Close() override {
    if (!closeCh.Set()) return {};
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
    std::lock_guard lock(rttMu);
    onRTTMeasured = std::move(callback);
  }

 private:
  void CloseSocket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).close(ignored);
  }

  // A ping or pong from the server, inside a read on the strand.
  void OnHeartbeat(WSOpcode kind) {
    read_deadline_.Set(clock_->Now() + timings_.pong_wait);
    if (kind != WSOpcode::kPong) return;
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

  // Until the buffer holds `size` bytes.
  asio::awaitable<common::Status> ReadAtLeast(std::size_t size) {
    while (received_.Data().size() < size) {
      const auto room = received_.Prepare(size - received_.Data().size());
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), kNoThrow);
      if (ec) co_return ErrorFromAsio(ec, read_deadline_.Fired());
      received_.Commit(n);
    }
    co_return common::Status{};
  }

  // The next whole frame: its header, its payload at the front of the buffer.
  asio::awaitable<common::Result<WSFrameHeader>> ReadFrame() {
    for (;;) {
      auto parsed = ParseServerFrameHeader(received_.Data());
      if (!parsed) co_return parsed.error();
      if (*parsed) {
        const WSFrameHeader header = **parsed;
        if (header.payload_size > kReadLimit) co_return common::Error("websocket: read limit exceeded");
        if (auto read = co_await ReadAtLeast(header.header_size + header.payload_size); !read) {
          co_return read.error();
        }
        received_.Consume(header.header_size);
        co_return header;
      }
      if (auto read = co_await ReadAtLeast(received_.Data().size() + 1); !read) co_return read.error();
    }
  }

  // Adds a data frame to `message`; the finished message once its last frame is in.
  common::Result<std::optional<std::vector<std::byte>>> TakeDataFrame(const WSFrameHeader& header,
                                                                      std::span<const std::byte> payload,
                                                                      IncomingMessage& message) {
    using Done = std::optional<std::vector<std::byte>>;
    const bool continuation = header.opcode == WSOpcode::kContinuation;
    if (continuation != message.started) {
      return common::Error(continuation ? "websocket: continuation frame without a message"
                                        : "websocket: new message inside a fragmented one");
    }
    if (header.rsv1 && (continuation || !compressed_)) return common::Error("websocket: unexpected RSV1 bit");
    if (!continuation) {
      message.started = true;
      message.compressed = header.rsv1;
    }
    // A message in one frame, the usual case, goes out straight from the read buffer.
    if (!continuation && header.fin) return Finish(header.rsv1, payload);
    if (message.payload.size() + payload.size() > kReadLimit) {
      return common::Error("websocket: read limit exceeded");
    }
    message.payload.insert(message.payload.end(), payload.begin(), payload.end());
    if (!header.fin) return Done{};
    return Finish(message.compressed, message.payload);
  }

  // A whole message's payload as handed out: inflated, or copied at its exact size.
  common::Result<std::optional<std::vector<std::byte>>> Finish(bool compressed,
                                                               std::span<const std::byte> payload) {
    using Done = std::optional<std::vector<std::byte>>;
    if (!compressed) return Done{std::vector<std::byte>(payload.begin(), payload.end())};
    auto inflated = inflater_.Inflate(payload, kReadLimit);
    if (!inflated) return inflated.error();
    return Done{std::move(*inflated)};
  }

  static asio::awaitable<common::Result<std::vector<std::byte>>> DoRead(
      std::shared_ptr<BasicWSAdapter> self) {
    IncomingMessage& message = self->incoming_;
    message.Restart();
    for (;;) {
      auto header = co_await self->ReadFrame();
      if (!header) co_return header.error();
      const auto payload = self->received_.Data().first(static_cast<std::size_t>(header->payload_size));
      switch (header->opcode) {
        case WSOpcode::kPing:
          self->OnHeartbeat(WSOpcode::kPing);
          self->QueueControl(WSOpcode::kPong, payload);
          break;
        case WSOpcode::kPong:
          self->OnHeartbeat(WSOpcode::kPong);
          break;
        case WSOpcode::kClose: {
          const std::uint16_t code = CloseCode(payload);
          self->QueueControl(WSOpcode::kClose, payload.first(std::min<std::size_t>(payload.size(), 2)));
          self->received_.Consume(payload.size());
          co_return CloseError(code);
        }
        default: {
          auto done = self->TakeDataFrame(*header, payload, message);
          self->received_.Consume(payload.size());
          if (!done) co_return done.error();
          if (*done) co_return std::move(**done);
          continue;
        }
      }
      self->received_.Consume(payload.size());
    }
  }

  // Serialises data messages and control frames: one writer on the connection at a time.
  asio::awaitable<void> LockWrites() {
    const boost::system::error_code none;
    // Free, it is taken without the post (and the other thread woken) that a send completing at once costs.
    if (!write_lock_.try_send(none)) co_await write_lock_.async_send(none, kNoThrow);
  }
  void UnlockWrites() {
    write_lock_.try_receive([](boost::system::error_code) {});
  }

  // Appends `payload` as one message of frames of at most 4096 payload bytes. With the write lock held.
  common::Status AppendMessage(std::vector<std::byte>& out, WSOpcode opcode, bool compressed,
                               std::span<const std::byte> payload) {
    std::size_t offset = 0;
    do {
      const auto key = mask_keys_.Next();
      if (!key) return common::Error("websocket: no random mask key");
      const std::size_t size = std::min(kFramePayloadBytes, payload.size() - offset);
      WSFrameHeader header;
      header.opcode = offset == 0 ? opcode : WSOpcode::kContinuation;
      header.rsv1 = offset == 0 && compressed;
      header.fin = offset + size == payload.size();
      AppendClientFrame(out, header, *key, payload.subspan(offset, size));
      offset += size;
    } while (offset < payload.size());
    return {};
  }

  // Writes `bytes` within `deadline`. With the write lock held.
  asio::awaitable<common::Status> Send(std::span<const std::byte> bytes, TimePoint deadline) {
    write_deadline_.Set(deadline);
    auto [ec, written] =
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
    write_deadline_.Set(std::nullopt);
    if (ec) co_return ErrorFromAsio(ec, write_deadline_.Fired());
    co_return common::Status{};
  }

  // Each message as a message of its own, all with one write to the socket.
  static asio::awaitable<common::Status> DoWrite(std::shared_ptr<BasicWSAdapter> self,
                                                 std::span<const std::span<const std::byte>> messages,
                                                 TimePoint deadline) {
    co_await self->LockWrites();
    auto& out = self->frames_;
    out.clear();
    std::size_t room = 0;
    for (const auto& message : messages)
      room += message.size() + (message.size() / kFramePayloadBytes + 1) * kMaxClientFrameHeader;
    out.reserve(room);
    common::Status sent;
    for (const auto& message : messages) {
      std::span<const std::byte> payload = message;
      const bool compressed = self->compressed_ && self->compression_gate_.ShouldTry(message.size()) &&
                              self->deflater_.Compress(message, self->deflated_) &&
                              self->compression_gate_.Keep(message.size(), self->deflated_.size());
      if (compressed) payload = self->deflated_;
      sent = self->AppendMessage(out, WSOpcode::kBinary, compressed, payload);
      if (!sent) break;
    }
    if (sent) sent = co_await self->Send(out, deadline);
    self->UnlockWrites();
    co_return sent;
  }

  // One control frame with the write lock taken here.
  static asio::awaitable<common::Status> SendControl(std::shared_ptr<BasicWSAdapter> self, WSOpcode opcode,
                                                     std::vector<std::byte> payload) {
    co_await self->LockWrites();
    std::vector<std::byte> frame;
    common::Status sent = self->AppendMessage(frame, opcode, false, payload);
    if (sent) sent = co_await self->Send(frame, self->clock_->Now() + self->timings_.control_write_timeout);
    self->UnlockWrites();
    co_return sent;
  }

  // Answers to the server (pongs, the close reply) go out from a task of their own, so a read never
  // waits behind a data write. Only the newest pong is kept.
  void QueueControl(WSOpcode opcode, std::span<const std::byte> payload) {
    if (opcode == WSOpcode::kPong) {
      std::erase_if(control_queue_, [](const auto& queued) { return queued.first == WSOpcode::kPong; });
    }
    control_queue_.emplace_back(opcode, std::vector<std::byte>(payload.begin(), payload.end()));
    if (control_sender_running_) return;
    control_sender_running_ = true;
    asio::co_spawn(strand_, sendQueuedControl(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> sendQueuedControl(std::shared_ptr<BasicWSAdapter> self) {
    while (!self->control_queue_.empty()) {
      auto [opcode, payload] = std::move(self->control_queue_.front());
      self->control_queue_.pop_front();
      auto sent = co_await SendControl(self, opcode, std::move(payload));
      if (!sent) {
        log::Debug("[ws-adapter] control frame failed: %v", sent.error());
        self->control_queue_.clear();
      }
    }
    self->control_sender_running_ = false;
  }

  static asio::awaitable<void> sendPing(std::shared_ptr<BasicWSAdapter> self) {
    {
      std::lock_guard lock(self->rttMu);
      self->lastPingTime = self->clock_->Now();
    }
    auto sent = co_await SendControl(self, WSOpcode::kPing, {});
    if (sent) co_return;
    {
      std::lock_guard lock(self->rttMu);
      self->lastPingTime.reset();
    }
    log::Debug("[ws-adapter] ping failed: %v", sent.error());
  }

  static asio::awaitable<void> pingLoop(std::shared_ptr<BasicWSAdapter> self) {
    // No co_await in a loop condition: GCC 12 miscompiles it.
    for (bool running = true; running;) {
      co_await sendPing(self);
      running = co_await SleepUnless(self->clock_->RealDuration(self->timings_.ping_interval), self->closeCh);
    }
  }

  Stream stream_;
  ReadBuffer received_;
  const bool compressed_;
  const asio::any_io_executor strand_;
  const std::shared_ptr<const Clock> clock_;
  const WSTimings timings_;
  asio::experimental::channel<void(boost::system::error_code)> write_lock_;  // full while a write runs
  Watchdog read_deadline_;
  Watchdog write_deadline_;
  Signal closeCh;
  NetAddr local_;
  NetAddr remote_;

  // Reads:
  MessageInflater inflater_;
  IncomingMessage incoming_;
  // Under the write lock:
  MessageDeflater deflater_;
  CompressionGate compression_gate_;
  MaskKeys mask_keys_;
  std::vector<std::byte> deflated_;
  std::vector<std::byte> frames_;
  // On the strand:
  std::deque<std::pair<WSOpcode, std::vector<std::byte>>> control_queue_;
  bool control_sender_running_ = false;

  std::mutex rttMu;  // over lastPingTime and onRTTMeasured
  std::optional<TimePoint> lastPingTime;
  std::function<void(std::chrono::nanoseconds)> onRTTMeasured;
};

template <class Stream>
std::shared_ptr<WSAdapter> MakeAdapter(UpgradedConnection<Stream> conn, std::shared_ptr<const Clock> clock,
                                       const WSTimings& timings) {
  auto adapter = std::make_shared<BasicWSAdapter<Stream>>(std::move(conn), std::move(clock), timings);
  adapter->Start();
  return adapter;
}

}  // namespace

std::shared_ptr<WSAdapter> newWSAdapter(UpgradedConnection<PlainStream> conn,
                                        std::shared_ptr<const Clock> clock, const WSTimings& timings) {
  return MakeAdapter(std::move(conn), std::move(clock), timings);
}

std::shared_ptr<WSAdapter> newWSAdapter(UpgradedConnection<TLSStream> conn,
                                        std::shared_ptr<const Clock> clock, const WSTimings& timings) {
  return MakeAdapter(std::move(conn), std::move(clock), timings);
}

}  // namespace zelto::j6
