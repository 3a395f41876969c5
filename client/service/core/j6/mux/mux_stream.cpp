#include "client/service/core/j6/mux/mux_stream.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "client/service/core/j6/mux/mux_frame.h"
#include "client/service/core/j6/mux/mux_session.h"
#include "client/service/core/j6/net_error.h"

namespace zelto::j6 {

namespace asio = boost::asio;

namespace {
// At most this many frames of one write wait in the send queue at once: the relay's largest write
// (256 KiB) in frames of 32 KiB.
constexpr std::size_t kFramesInFlight = 8;
}  // namespace

MuxStream::MuxStream(std::uint32_t id, std::shared_ptr<MuxSession> session)
    : id_(id), session_(std::move(session)), readable_(session_->executor_) {}

template <class Outcome, class Take>
asio::awaitable<Outcome> MuxStream::ReadWith(Take take) {
  // What a read gets when nothing comes any more; a wait that takes nothing just ends.
  auto ended = [](common::Error error) -> Outcome {
    if constexpr (!std::is_void_v<Outcome>) return error;
  };
  MuxSession& session = *session_;
  while (true) {
    std::optional<TimePoint> deadline;
    {
      std::lock_guard lock(mu_);
      // `take` returns data when there is some, nothing otherwise; it returns the tokens itself.
      if constexpr (std::is_void_v<Outcome>) {
        if (take()) co_return;
      } else if (auto data = take()) {
        co_return std::move(*data);
      }
      if (fin_ || closed_.load()) co_return ended(EndOfStream());
      deadline = read_deadline_;
    }
    if (session.read_failure_.happened.IsSet()) co_return ended(session.read_failure_.Get());
    if (session.proto_failure_.happened.IsSet()) co_return ended(session.proto_failure_.Get());
    if (deadline && session.config_.clock->Now() >= *deadline) co_return ended(MuxTimeout());
    if (const auto expiry = session.RealExpiry(deadline)) {
      (void)co_await readable_.WaitUntil(*expiry);
    } else {
      co_await readable_.Wait();
    }
  }
}

// Read, ReadUnit and WaitReadable hand over the wait of ReadWith as it is, without a frame of their own.
asio::awaitable<common::Result<std::size_t>> MuxStream::Read(std::span<std::byte> buffer) {
  // Runs under mu_: copies from the front unit only.
  auto take = [this, buffer]() -> std::optional<std::size_t> {
    if (buffer.empty()) return 0;
    if (buffers_.empty()) return std::nullopt;
    auto& front = buffers_.front();
    const std::size_t n = std::min(buffer.size(), front.bytes.size() - front.offset);
    std::memcpy(buffer.data(), front.bytes.data() + front.offset, n);
    front.offset += n;
    if (front.offset == front.bytes.size()) buffers_.pop_front();
    session_->ReturnTokens(n);
    return n;
  };
  return ReadWith<common::Result<std::size_t>>(take);
}

asio::awaitable<common::Result<std::vector<std::byte>>> MuxStream::ReadUnit() {
  auto take = [this]() -> std::optional<std::vector<std::byte>> {
    if (buffers_.empty()) return std::nullopt;
    Unit front = std::move(buffers_.front());
    buffers_.pop_front();
    std::vector<std::byte> unit = std::move(front.bytes);
    unit.erase(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(front.offset));
    session_->ReturnTokens(unit.size());
    return unit;
  };
  return ReadWith<common::Result<std::vector<std::byte>>>(take);
}

asio::awaitable<void> MuxStream::WaitReadable() {
  return ReadWith<void>([this] { return !buffers_.empty(); });
}

asio::awaitable<common::Result<std::size_t>> MuxStream::Write(std::span<const std::byte> buffer) {
  std::optional<TimePoint> deadline;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) co_return ClosedPipe();
    if (fin_) co_return EndOfStream();
    deadline = write_deadline_;
  }
  // A few frames wait in the queue at once, so the writer finds the next one ready instead of waking
  // this task for each; data frames leave in queue order, so they stay in order on the wire. A failed
  // write fails every frame queued after it, so the last frame's outcome is the whole write's: a write of
  // up to kFramesInFlight frames wakes this task once.
  MuxSession& session = *session_;
  const std::size_t frame_size = session.config_.max_frame_size;
  std::deque<std::shared_ptr<QueuedFrame>> in_flight;
  std::size_t queued = 0;
  while (queued < buffer.size()) {
    if (in_flight.size() == kFramesInFlight) {
      const auto oldest = std::move(in_flight.front());
      in_flight.pop_front();
      if (auto written = co_await AwaitFrame(*oldest, session.RealExpiry(deadline)); !written.ok()) {
        co_return written.error();
      }
    }
    const auto chunk = buffer.subspan(queued, std::min(frame_size, buffer.size() - queued));
    auto frame =
        co_await session.QueueFrame(EncodeFrame(MuxCmd::kPSH, id_, chunk), FrameClass::kData, deadline);
    if (!frame.ok()) co_return frame.error();
    in_flight.push_back(std::move(*frame));
    queued += chunk.size();
  }
  if (!in_flight.empty()) {
    if (auto written = co_await AwaitFrame(*in_flight.back(), session.RealExpiry(deadline)); !written.ok()) {
      co_return written.error();
    }
  }
  co_return queued;
}

asio::awaitable<common::Status> MuxStream::CloseStream() {
  if (closed_.exchange(true)) co_return ClosedPipe();
  readable_.Ring();
  const auto fin = SendFin();
  MuxSession& session = *session_;
  // The wait is bounded, the FIN is not: it leaves whenever its turn comes.
  co_return co_await AwaitFrame(
      *fin, session.RealExpiry(session.config_.clock->Now() + session.config_.open_close_timeout));
}

common::Status MuxStream::Close() {
  if (closed_.exchange(true)) return ClosedPipe();
  readable_.Ring();
  (void)SendFin();
  return common::Status();
}

std::shared_ptr<QueuedFrame> MuxStream::SendFin() {
  auto fin = std::make_shared<QueuedFrame>();
  fin->bytes = EncodeFrame(MuxCmd::kFIN, id_);
  // Data frames leave in order, so the FIN goes behind whatever this stream queued before. It waits for
  // its place however long that takes: a stream whose FIN is lost stays open at the far end for good.
  fin->cls = FrameClass::kData;
  fin->on_done = [self = shared_from_this()] { self->session_->StreamClosed(self->id_); };
  MuxSession& session = *session_;
  if (session.IsClosed()) {  // no frame leaves any more (and the session's tasks may be stopping)
    MuxSendQueue::Complete(*fin, ClosedPipe());
    return fin;
  }
  // Most often queued at once: closing a stream then starts no task.
  session.SendStreamEnd(fin);
  return fin;
}

NetAddr MuxStream::LocalAddr() const {
  return session_->LocalAddr();
}

NetAddr MuxStream::RemoteAddr() const {
  return session_->RemoteAddr();
}

common::Status MuxStream::SetDeadline(std::optional<TimePoint> deadline) {
  (void)SetReadDeadline(deadline);
  return SetWriteDeadline(deadline);
}

common::Status MuxStream::SetReadDeadline(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lock(mu_);
    read_deadline_ = deadline;
  }
  readable_.Ring();
  return common::Status();
}

common::Status MuxStream::SetWriteDeadline(std::optional<TimePoint> deadline) {
  std::lock_guard lock(mu_);
  write_deadline_ = deadline;
  return common::Status();
}

bool MuxStream::PushBytes(std::vector<std::byte> data, std::size_t offset) {
  {
    std::lock_guard lock(mu_);
    // Nobody reads a closed stream: what arrives until its FIN has left is dropped at once.
    if (closed_.load()) return false;
    buffers_.push_back({std::move(data), offset});
  }
  readable_.Ring();
  return true;
}

void MuxStream::Wake() {
  readable_.Ring();
}

void MuxStream::Fin() {
  {
    std::lock_guard lock(mu_);
    fin_ = true;
  }
  readable_.Ring();
}

std::size_t MuxStream::RecycleTokens() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& unit : buffers_) n += unit.bytes.size() - unit.offset;
  buffers_.clear();
  return n;
}

void MuxStream::SessionClose() {
  closed_.store(true);
  readable_.Ring();
}

}  // namespace zelto::j6
