#include "client/service/core/network/tun/stack/tcp_conn.h"

#include <algorithm>

#include "client/service/common/format.h"
#include "client/service/core/network/tun/stack/lwip_checksum.h"
#include "client/service/core/network/tun/stack/stack_context.h"
#include "client/service/core/network/tun/stack/syn_ack.h"

namespace zelto::tun {

namespace asio = boost::asio;

namespace {

// The stock build caps the send buffer at 64 KiB, one round trip of the stack's loop per 64 KiB. Where
// the client scales windows we send more: lwIP's window fields are 32 bits wide then. Its queue of at
// most TCP_SND_QUEUELEN segments bounds the buffer too, far above this with large segments (below).
constexpr tcpwnd_size_t kScaledSendBuffer = 16 * tcpwnd_size_t{TCP_SND_BUF};
// The receive window too: the stock build's TCP_WND is the most tcp_recved reopens to, one adapter
// segment, so the client waits for each one to reach the relay before it sends the next. Scaled by
// the shift the stack announced (syn_ack.h), the window field carries much more.
constexpr tcpwnd_size_t kScaledReceiveWindow = tcpwnd_size_t{0xffff} << kReceiveWindowShift;
// The segments lwIP sends: as large as an IP packet takes (the writer has the kernel cut them at the
// link MTU), where the client takes segments of the link's size.
constexpr u16_t kLargeSegment = 0xffff - 40 - 20;  // an IPv6 header and a TCP header without options

void Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
}

common::Error ErrorFor(err_t err) {
  switch (err) {
    case ERR_RST:
      return common::Error("connection reset by peer");
    case ERR_ABRT:
      return common::Error("connection aborted");
    case ERR_CLSD:
      return common::Error("connection closed", common::ErrorKind::kClosed);
    default:
      return common::Errorf("tcp error %d", static_cast<int>(err));
  }
}

}  // namespace

TcpConn::TcpConn(std::shared_ptr<StackContext> context, tcp_pcb* pcb, FlowDescription flow)
    : context_(std::move(context)),
      flow_(std::move(flow)),
      pcb_(pcb),
      readable_(context_->executor),
      writable_(context_->executor) {}

void TcpConn::Attach() {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &TcpConn::OnRecv);
  tcp_sent(pcb_, &TcpConn::OnSent);
  tcp_err(pcb_, &TcpConn::OnError);
  tcp_nagle_disable(pcb_);  // the relay writes whole chunks; waiting for acknowledgements only adds delay
  // lwIP's MSS is at most the client's; its netif passes anything (stack_context.h). Where the client
  // takes segments of the link's size, lwIP sends large ones and the kernel cuts them to that size.
  const int link_mss = context_->mtu - (IP_IS_V6_VAL(pcb_->remote_ip) ? 40 : 20) - 20;
  if (static_cast<int>(pcb_->mss) >= link_mss) pcb_->mss = kLargeSegment;
  if ((pcb_->flags & TF_WND_SCALE) != 0) {
    pcb_->snd_buf += kScaledSendBuffer - TCP_SND_BUF;
    pcb_->ssthresh = std::max(pcb_->ssthresh, kScaledSendBuffer);  // slow start up to all of it
    // Accepted before any data was taken in: the whole window is still open.
    receive_window_ = std::min(kScaledReceiveWindow, tcpwnd_size_t{0xffff} << pcb_->rcv_scale);
    pcb_->rcv_wnd = receive_window_;
  }
}

template <class T, class Take>
asio::awaitable<common::Result<T>> TcpConn::ReadWith(Take take) {
  for (;;) {
    std::optional<common::Result<T>> result;
    {
      std::lock_guard lock(mu_);
      if (received_.HasUnread()) {
        result.emplace(take());
      } else if (close_requested_ || abort_requested_) {
        result.emplace(common::Error("use of closed connection"));
      } else if (fin_received_) {
        result.emplace(T{});
      } else if (error_) {
        result.emplace(*error_);
      }
    }
    if (result) co_return std::move(*result);
    co_await readable_.Wait();
  }
}

asio::awaitable<common::Result<std::size_t>> TcpConn::Read(std::span<std::byte> buffer) {
  co_return co_await ReadWith<std::size_t>([&] { return received_.ReadInto(buffer); });
}

asio::awaitable<common::Result<ReceiveQueue::Pieces>> TcpConn::ReadPieces(std::size_t limit) {
  co_return co_await ReadWith<ReceiveQueue::Pieces>(
      [&] { return received_.ReadPieces(limit, kMaxReadPieces); });
}

bool TcpConn::ReadWouldWait() {
  return !received_.HasUnread() && !close_requested_ && !abort_requested_ && !fin_received_ && !error_;
}

asio::awaitable<void> TcpConn::WaitReadable() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!ReadWouldWait()) co_return;
    }
    co_await readable_.Wait();
  }
}

void TcpConn::Acknowledge(std::size_t n) {
  bool light = false;
  {
    std::lock_guard lock(mu_);
    received_.Acknowledge(n);
    ack_pending_ += n;
    light = ack_pending_ <= kInPlaceBytes;
  }
  Schedule(light);
}

asio::awaitable<common::Status> TcpConn::Write(std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::optional<common::Error> failure;
    std::size_t room = 0;
    std::vector<std::byte> chunk;
    {
      std::lock_guard lock(mu_);
      if (error_) {
        failure = *error_;
      } else if (write_closed_ || abort_requested_) {
        failure = common::Error("write on closed connection");
      } else if (out_bytes_ < kSendQueueBytes) {
        room = kSendQueueBytes - out_bytes_;
        chunk.swap(spare_room_);
      } else {
        writer_waiting_ = true;
      }
    }
    if (failure) co_return std::move(*failure);
    if (room == 0) {
      co_await writable_.Wait();
      continue;
    }
    const std::size_t n = std::min(room, data.size() - done);
    chunk.assign(data.begin() + static_cast<std::ptrdiff_t>(done),
                 data.begin() + static_cast<std::ptrdiff_t>(done + n));
    bool light = false;
    {
      std::lock_guard lock(mu_);
      out_bytes_ += n;
      out_.push_back(std::move(chunk));
      light = out_bytes_ <= kInPlaceBytes;
    }
    done += n;
    Schedule(light);
  }
  co_return common::Status();
}

void TcpConn::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    write_closed_ = true;
  }
  Schedule();
}

void TcpConn::Close() {
  End(/*abort=*/false);
}

void TcpConn::Abort() {
  End(/*abort=*/true);
}

void TcpConn::End(bool abort) {
  {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    (abort ? abort_requested_ : close_requested_) = true;
  }
  Schedule();
  readable_.Ring();
  writable_.Ring();
}

void TcpConn::Schedule(bool light) {
  {
    std::lock_guard lock(mu_);
    if (scheduled_) return;
    scheduled_ = true;
  }
  if (light && context_->RunInPlace([this] { RunCommands(); })) return;
  // Refused only once the stack has stopped, which has already ended this connection.
  context_->commands.Post([self = shared_from_this()] { self->RunCommands(); });
}

void TcpConn::RunCommands() {
  std::size_t ack = 0;
  bool abort = false;
  bool close = false;
  std::vector<pbuf*> done;
  {
    // One snapshot: a Close seen here comes after every Acknowledge applied below, so closing never
    // finds bytes read but not yet acknowledged (lwIP would answer with a reset).
    std::lock_guard lock(mu_);
    scheduled_ = false;
    ack = std::exchange(ack_pending_, 0);
    abort = abort_requested_;
    close = close_requested_;
    done = received_.TakeDone();
  }
  // Freed here, where they were taken from the heap.
  for (pbuf* p : done) pbuf_free(p);
  if (pcb_ == nullptr) return;
  if (abort) {
    tcp_pcb* pcb = pcb_;
    Release();
    tcp_abort(pcb);
    return;
  }
  if (ack > 0) Reopen(ack);
  Flush();
  if (pcb_ == nullptr || !close) return;
  {
    std::lock_guard lock(mu_);
    if (out_bytes_ != 0) return;  // the next acknowledgement from the client drains it
  }
  // lwIP's close resets unless the receive window is whole by its own measure (TCP_WND), its sign that
  // every received byte was taken; ours may be larger.
  pcb_->rcv_wnd = unacknowledged_ == 0 ? TCP_WND_MAX(pcb_) : 0;
  tcp_pcb* pcb = pcb_;
  Release();
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

// tcp_recved for a window it may not know: set from the bytes still unacknowledged rather than grown,
// which also gives back the sequence number of a FIN that lwIP does not return at a full TCP_WND.
void TcpConn::Reopen(std::size_t n) {
  unacknowledged_ -= std::min(n, unacknowledged_);
  pcb_->rcv_wnd = receive_window_ - static_cast<tcpwnd_size_t>(unacknowledged_);
  // Told at once only when the window grew by enough; otherwise it rides on the next segment.
  if (tcp_update_rcv_ann_wnd(pcb_) >= TCP_WND_UPDATE_THRESHOLD) tcp_ack_now(pcb_);
}

// Moves queued bytes into lwIP as far as its send buffer allows and sends FIN once they are all in.
// Runs inside lwIP callbacks too, so it never closes the pcb (a close may free it there).
void TcpConn::Flush() {
  if (pcb_ == nullptr) return;
  bool wrote = false;
  bool shutdown = false;
  bool close_pending = false;
  {
    const SkippedDataSum unneeded;  // around tcp_write, the only lwIP call below that sums
    for (;;) {
      std::span<const std::byte> first;
      {
        std::lock_guard lock(mu_);
        if (out_.empty()) break;
        first = std::span(out_.front()).subspan(out_begin_);
      }
      const std::size_t room = tcp_sndbuf(pcb_);
      if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) break;
      const auto n = static_cast<u16_t>(std::min({room, first.size(), std::size_t{0xffff}}));
      if (tcp_write(pcb_, first.data(), n, TCP_WRITE_FLAG_COPY) != ERR_OK) break;
      wrote = true;
      std::lock_guard lock(mu_);
      out_begin_ += n;
      out_bytes_ -= n;
      if (out_begin_ == out_.front().size()) {
        if (spare_room_.capacity() < out_.front().capacity()) spare_room_.swap(out_.front());
        spare_room_.clear();
        out_.pop_front();
        out_begin_ = 0;
      }
    }
  }
  bool wake_writer = false;
  {
    std::lock_guard lock(mu_);
    // Rung only for a writer that waits: an interactive connection's every flush would otherwise ring
    // for nobody, each time through the bell's lock, which the stack thread's rings contend for.
    if (wrote && writer_waiting_ && out_bytes_ <= kSendQueueLowWater) {
      writer_waiting_ = false;
      wake_writer = true;
    }
    if (out_bytes_ == 0 && write_closed_ && !close_requested_ && !fin_sent_) {
      fin_sent_ = true;
      shutdown = true;
    }
    close_pending = close_requested_ && out_bytes_ == 0;
  }
  if (wake_writer) writable_.Ring();
  if (shutdown) tcp_shutdown(pcb_, 0, 1);
  tcp_output(pcb_);
  if (close_pending) Schedule();
}

void TcpConn::Release() {
  Detach(pcb_);
  pcb_ = nullptr;
  context_->connections.erase(this);
}

void TcpConn::Fail(common::Error error) {
  {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(error);
  }
  readable_.Ring();
  writable_.Ring();
}

void TcpConn::Kill() {
  const auto self = shared_from_this();
  if (pcb_ != nullptr) {
    tcp_pcb* pcb = std::exchange(pcb_, nullptr);
    Detach(pcb);
    tcp_abort(pcb);
  }
  Fail(common::Error("network stack stopped"));
}

err_t TcpConn::OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* conn = static_cast<TcpConn*>(arg);
  if (p != nullptr && err != ERR_OK) {
    pbuf_free(p);
    return ERR_OK;
  }
  const auto self = conn->shared_from_this();
  if (p == nullptr) {
    bool both_done = false;
    {
      std::lock_guard lock(conn->mu_);
      conn->fin_received_ = true;
      both_done = conn->fin_sent_;
    }
    conn->readable_.Ring();
    // Both FINs seen: the pcb lingers in TIME_WAIT, where lwIP frees it without telling anyone.
    if (both_done) {
      conn->Release();
      tcp_close(pcb);
    }
    return ERR_OK;
  }
  {
    std::lock_guard lock(conn->mu_);
    conn->unacknowledged_ += conn->received_.Push(p);
  }
  conn->readable_.Ring();
  return ERR_OK;
}

err_t TcpConn::OnSent(void* arg, tcp_pcb* /*pcb*/, u16_t /*len*/) {
  auto* conn = static_cast<TcpConn*>(arg);
  const auto self = conn->shared_from_this();
  conn->Flush();
  return ERR_OK;
}

void TcpConn::OnError(void* arg, err_t err) {
  auto* conn = static_cast<TcpConn*>(arg);
  if (conn == nullptr) return;
  const auto self = conn->shared_from_this();
  conn->pcb_ = nullptr;  // lwIP has freed it already
  conn->context_->connections.erase(conn);
  conn->Fail(ErrorFor(err));
}

}  // namespace zelto::tun
