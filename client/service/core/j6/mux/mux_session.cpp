#include "client/service/core/j6/mux/mux_session.h"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <utility>

#include "client/service/core/j6/mux/mux_frame.h"
#include "client/service/core/j6/mux/mux_stream.h"
#include "client/service/core/j6/net_error.h"

namespace zelto::j6 {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Reads the transport in large pieces and hands out exact lengths, so a frame costs no extra reads. A
// transport that hands out whole units (the multipath connection's messages) is read without a copy, and a
// frame payload that fills the rest of a unit (one frame per message, as the server sends them) is handed on
// in that unit's own buffer.
class BufferedReader {
 public:
  explicit BufferedReader(NetConn& conn) : conn_(conn), units_(dynamic_cast<UnitConn*>(&conn)) {
    if (!units_) buffer_.resize(kSize);
  }

  asio::awaitable<common::Status> ReadFull(std::span<std::byte> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      if (begin_ == end_) {
        if (auto filled = co_await Fill(); !filled.ok()) {
          if (got > 0 && IsEndOfStream(filled.error())) co_return UnexpectedEndOfStream();
          co_return filled.error();
        }
        continue;
      }
      const std::size_t take = std::min(out.size() - got, end_ - begin_);
      std::memcpy(out.data() + got, buffer_.data() + begin_, take);
      begin_ += take;
      got += take;
    }
    co_return common::Status();
  }

  // The next `size` bytes (more than zero) in a buffer of their own, from `offset` on.
  struct Piece {
    std::vector<std::byte> bytes;
    std::size_t offset = 0;
  };
  asio::awaitable<common::Result<Piece>> ReadPiece(std::size_t size) {
    if (units_ && begin_ == end_) {
      if (auto filled = co_await Fill(); !filled.ok()) co_return filled.error();
    }
    // Handed on only while that costs at most twice the bytes it holds for the stream.
    if (units_ && end_ - begin_ == size && buffer_.capacity() <= 2 * size) {
      Piece whole{std::exchange(buffer_, {}), begin_};
      begin_ = end_ = 0;
      co_return whole;
    }
    Piece copied{std::vector<std::byte>(size), 0};
    if (auto got = co_await ReadFull(copied.bytes); !got.ok()) co_return got.error();
    co_return copied;
  }

 private:
  // Replaces the consumed buffer with the transport's next bytes.
  asio::awaitable<common::Status> Fill() {
    if (units_) {
      auto unit = co_await units_->ReadUnit();
      if (!unit.ok()) co_return unit.error();
      buffer_ = std::move(*unit);
      begin_ = 0;
      end_ = buffer_.size();
      co_return common::Status();
    }
    auto n = co_await conn_.Read(buffer_);
    if (!n.ok()) co_return n.error();
    begin_ = 0;
    end_ = *n;
    co_return common::Status();
  }

  static constexpr std::size_t kSize = 65536;
  NetConn& conn_;
  UnitConn* const units_;
  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

common::Error MuxProtocolError() {
  return common::Error("invalid protocol");
}

common::Error MuxGoAway() {
  return common::Error("stream id overflows, should start a new connection");
}

common::Status VerifyConfig(const MuxConfig& config) {
  if (config.version != kMuxVersion) return common::Error("unsupported protocol version");
  if (config.keep_alive_interval <= nanoseconds::zero())
    return common::Error("keep-alive interval must be positive");
  if (config.keep_alive_timeout < config.keep_alive_interval) {
    return common::Error("keep-alive timeout must be larger than keep-alive interval");
  }
  if (config.max_frame_size == 0 || config.max_frame_size > 65535) {
    return common::Error("max frame size must be between 1 and 65535");
  }
  if (config.max_receive_buffer == 0 || config.max_receive_buffer > 0x7fffffff) {
    return common::Error("max receive buffer must be positive");
  }
  if (config.max_stream_buffer == 0) return common::Error("max stream buffer must be positive");
  if (config.max_stream_buffer > config.max_receive_buffer) {
    return common::Error("max stream buffer must not be larger than max receive buffer");
  }
  if (config.send_queue_capacity == 0 || !config.clock) return common::Error("invalid multiplexer settings");
  return common::Status();
}

common::Result<std::shared_ptr<MuxSession>> NewMuxClient(asio::any_io_executor executor,
                                                         std::shared_ptr<NetConn> transport,
                                                         const MuxConfig& config) {
  if (auto valid = VerifyConfig(config); !valid.ok()) return valid.error();
  auto session = std::make_shared<MuxSession>(MuxSession::PrivateTag{}, std::move(executor),
                                              std::move(transport), config);
  session->Start();
  return session;
}

void MuxSession::Failure::Set(const common::Error& e) {
  {
    std::lock_guard lock(mu);
    if (error) return;
    error = e;
  }
  happened.Set();
}

common::Error MuxSession::Failure::Get() {
  std::lock_guard lock(mu);
  return *error;
}

MuxSession::MuxSession(PrivateTag, asio::any_io_executor executor, std::shared_ptr<NetConn> transport,
                       MuxConfig config)
    : executor_(std::move(executor)),
      transport_(std::move(transport)),
      config_(std::move(config)),
      bucket_(static_cast<std::int64_t>(config_.max_receive_buffer)),
      send_queue_(config_.send_queue_capacity) {}

void MuxSession::Start() {
  auto self = shared_from_this();
  tasks_.Spawn(executor_, "j6.muxRecv", [self] { return self->RecvLoop(); });
  tasks_.Spawn(executor_, "j6.muxSend", [self] { return self->SendLoop(); });
  // The keep-alive periods count from now, not from whenever its task first runs.
  const TimePoint started = config_.clock->Now();
  tasks_.Spawn(executor_, "j6.muxKeepAlive", [self, started] { return self->Keepalive(started); });
}

asio::awaitable<common::Result<std::shared_ptr<MuxStream>>> MuxSession::OpenStream() {
  if (IsClosed()) co_return ClosedPipe();
  // The id is taken where the SYN takes its place in the send queue, so that SYNs leave in id order however
  // many opens run at once.
  {
    std::lock_guard lock(id_mu_);
    if (go_away_) co_return MuxGoAway();
  }
  std::uint32_t sid = 0;
  const auto take_id = [this, &sid](QueuedFrame& frame) -> common::Status {
    std::lock_guard lock(id_mu_);
    if (go_away_) return MuxGoAway();
    next_stream_id_ += 2;
    sid = next_stream_id_;
    if (sid < 2) {  // wrapped past 4294967295
      go_away_ = true;
      return MuxGoAway();
    }
    frame.bytes = EncodeFrame(MuxCmd::kSYN, sid);
    return {};
  };
  const auto deadline = config_.clock->Now() + config_.open_close_timeout;
  auto queued = co_await QueueFrame({}, FrameClass::kControl, deadline, take_id);
  if (!queued.ok()) co_return queued.error();
  auto stream = std::make_shared<MuxStream>(sid, shared_from_this());
  if (auto sent = co_await AwaitFrame(**queued, RealExpiry(deadline)); !sent.ok()) co_return sent.error();

  std::lock_guard lock(streams_mu_);
  if (read_failure_.happened.IsSet()) co_return read_failure_.Get();
  if (write_failure_.happened.IsSet()) co_return write_failure_.Get();
  if (IsClosed()) co_return ClosedPipe();
  streams_[sid] = stream;
  co_return stream;
}

common::Status MuxSession::Close() {
  if (!die_.Set()) return ClosedPipe();
  send_queue_.Close(ClosedPipe());
  std::map<std::uint32_t, std::shared_ptr<MuxStream>> streams;
  {
    std::lock_guard lock(streams_mu_);
    streams.swap(streams_);
  }
  for (const auto& [sid, stream] : streams) stream->SessionClose();
  bucket_notify_.NotifyAll();
  return transport_->Close();
}

void MuxSession::Shutdown() {
  (void)Close();
  tasks_.StopAndWait();
}

int MuxSession::NumStreams() const {
  if (IsClosed()) return 0;
  std::lock_guard lock(streams_mu_);
  return static_cast<int>(streams_.size());
}

std::optional<SteadyTime> MuxSession::RealExpiry(std::optional<TimePoint> deadline) const {
  if (!deadline) return std::nullopt;
  const nanoseconds left = std::max(nanoseconds::zero(), *deadline - config_.clock->Now());
  return std::chrono::steady_clock::now() + config_.clock->RealDuration(left);
}

asio::awaitable<common::Result<std::shared_ptr<QueuedFrame>>> MuxSession::QueueFrame(
    std::vector<std::byte> bytes, FrameClass cls, std::optional<TimePoint> deadline,
    MuxSendQueue::Filler fill) {
  if (write_failure_.happened.IsSet()) co_return write_failure_.Get();
  auto frame = std::make_shared<QueuedFrame>();
  frame->bytes = std::move(bytes);
  frame->cls = cls;
  if (auto queued = co_await send_queue_.Push(frame, RealExpiry(deadline), std::move(fill)); !queued.ok()) {
    co_return queued.error();
  }
  co_return frame;
}

void MuxSession::SendStreamEnd(std::shared_ptr<QueuedFrame> frame) {
  if (write_failure_.happened.IsSet()) return MuxSendQueue::Complete(*frame, write_failure_.Get());
  if (const std::optional<common::Status> placed = send_queue_.TryPushBeyondCapacity(frame)) {
    if (!placed->ok()) MuxSendQueue::Complete(*frame, *placed);
    return;
  }
  tasks_.Spawn(executor_, "j6.muxStreamClose", [self = shared_from_this(), frame]() -> asio::awaitable<void> {
    if (auto queued = co_await self->send_queue_.Push(frame, std::nullopt); !queued.ok()) {
      MuxSendQueue::Complete(*frame, queued);
    }
  });
}

asio::awaitable<common::Status> MuxSession::WriteFrame(std::vector<std::byte> bytes, FrameClass cls,
                                                       std::optional<TimePoint> deadline) {
  auto frame = co_await QueueFrame(std::move(bytes), cls, deadline);
  if (!frame.ok()) co_return frame.error();
  co_return co_await AwaitFrame(**frame, RealExpiry(deadline));
}

void MuxSession::ReturnTokens(std::size_t n) {
  if (n == 0) return;
  // Tokens that come back while the reader is held count as a frame seen: the reader may only now go on,
  // and the keep-alive check must give it a whole period before it calls the peer silent. Marked before the
  // tokens land, so a check that sees them also sees the mark.
  if (bucket_.load() <= 0) data_ready_.store(true);
  if (bucket_.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n) > 0) {
    bucket_notify_.NotifyAll();
  }
}

void MuxSession::StreamClosed(std::uint32_t sid) {
  std::size_t unread = 0;
  {
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    unread = it->second->RecycleTokens();
    streams_.erase(it);
  }
  ReturnTokens(unread);
}

void MuxSession::FailReception(Failure& failure, const common::Error& error) {
  failure.Set(error);
  // Set first: a read that missed it was already waiting and is woken here.
  std::lock_guard lock(streams_mu_);
  for (const auto& [sid, stream] : streams_) stream->Wake();
}

asio::awaitable<bool> MuxSession::WaitForTokens() {
  const auto executor = co_await asio::this_coro::executor;
  while (true) {
    const Wakeup wakeup(executor);
    const auto on_tokens = bucket_notify_.Subscribe(wakeup);
    const auto on_close = die_.Subscribe(wakeup);
    if (IsClosed()) co_return false;
    if (bucket_.load() > 0) co_return true;
    co_await wakeup.Wait();
  }
}

asio::awaitable<void> MuxSession::RecvLoop() {
  BufferedReader reader(*transport_);
  std::array<std::byte, kFrameHeaderSize> raw{};
  while (co_await WaitForTokens()) {
    if (auto got = co_await reader.ReadFull(raw); !got.ok()) {
      FailReception(read_failure_, got.error());
      co_return;
    }
    data_ready_.store(true);
    const FrameHeader header = DecodeFrameHeader(raw);
    if (header.version != config_.version) {
      FailReception(proto_failure_, MuxProtocolError());
      co_return;
    }
    switch (static_cast<MuxCmd>(header.cmd)) {
      case MuxCmd::kNOP:
      case MuxCmd::kSYN:  // the server opens no streams of ours: ignored, never queued
        break;
      case MuxCmd::kFIN: {
        std::lock_guard lock(streams_mu_);
        if (auto it = streams_.find(header.sid); it != streams_.end()) it->second->Fin();
        break;
      }
      case MuxCmd::kPSH: {
        if (header.length == 0) break;
        auto data = co_await reader.ReadPiece(header.length);
        if (!data.ok()) {
          FailReception(read_failure_, data.error());
          co_return;
        }
        std::lock_guard lock(streams_mu_);
        if (auto it = streams_.find(header.sid);
            it != streams_.end() && it->second->PushBytes(std::move(data->bytes), data->offset)) {
          bucket_.fetch_sub(header.length);
        }
        break;
      }
      case MuxCmd::kUPD: {
        // A window update of version 2: read past it; version 1 has no use for it.
        std::array<std::byte, kUpdPayloadSize> update{};
        if (auto got = co_await reader.ReadFull(update); !got.ok()) {
          FailReception(read_failure_, got.error());
          co_return;
        }
        break;
      }
      default:
        FailReception(proto_failure_, MuxProtocolError());
        co_return;
    }
  }
}

asio::awaitable<void> MuxSession::SendLoop() {
  // Over a transport of messages, the frames queued by the time the writer comes round go out with one
  // write, each still a message of its own: ten thousand streams closing at once cost a few dozen writes.
  constexpr std::size_t kBatchFrames = 256;
  constexpr std::size_t kBatchBytes = 256 * 1024;
  auto* const messages = dynamic_cast<MessageConn*>(transport_.get());
  std::vector<std::shared_ptr<QueuedFrame>> batch;
  std::vector<std::span<const std::byte>> spans;
  while (auto first = co_await send_queue_.Pop()) {
    batch.assign(1, std::move(first));
    if (messages) send_queue_.PopReady(batch, kBatchFrames, kBatchBytes);
    common::Status written;
    if (batch.size() == 1) {
      if (auto w = co_await transport_->Write(batch.front()->bytes); !w.ok()) written = w.error();
    } else {
      spans.clear();
      for (const auto& frame : batch) spans.emplace_back(frame->bytes);
      if (auto w = co_await messages->WriteMessages(spans); !w.ok()) written = w.error();
    }
    for (const auto& frame : batch) MuxSendQueue::Complete(*frame, written);
    if (!written.ok()) {
      write_failure_.Set(written.error());
      send_queue_.Close(written.error());
      co_return;
    }
  }
}

asio::awaitable<void> MuxSession::Keepalive(TimePoint started) {
  const auto& clock = *config_.clock;
  TimePoint next_ping = started + config_.keep_alive_interval;
  TimePoint next_check = started + config_.keep_alive_timeout;
  // Like a ticker: a late tick fires once and the next one is a whole period later.
  auto advance = [](TimePoint& next, TimePoint now, nanoseconds period) {
    next += period;
    if (next <= now) next = now + period;
  };
  while (true) {
    const nanoseconds wait = std::max(nanoseconds::zero(), std::min(next_ping, next_check) - clock.Now());
    if (!co_await SleepUnless(clock.RealDuration(wait), die_)) co_return;
    const TimePoint now = clock.Now();
    if (now >= next_ping) {
      advance(next_ping, now, config_.keep_alive_interval);
      // Queued only while it fits before the next tick; nobody waits for it to be written.
      auto nop = std::make_shared<QueuedFrame>();
      nop->bytes = EncodeFrame(MuxCmd::kNOP, 0);
      nop->cls = FrameClass::kControl;
      (void)co_await send_queue_.Push(nop, RealExpiry(next_ping));
    }
    if (now >= next_check) {
      advance(next_check, now, config_.keep_alive_timeout);
      // A reader held back by a full receive buffer reads no headers; that is no sign of a dead peer. The
      // bucket is read first: tokens that freed the reader before that marked data_ready_ before landing.
      const bool held = bucket_.load() <= 0;
      if (!data_ready_.exchange(false) && !held) {
        (void)Close();
        co_return;
      }
    }
  }
}

}  // namespace zelto::j6
