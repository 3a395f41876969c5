#include "client/service/core/network/tun/dial/j6_tunnel_proxy.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "client/service/common/net_errors.h"
#include "client/service/core/j6/async.h"
#include "client/service/core/j6/mux/mux_stream.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/socks5/udp_tunnel_conn.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using common::Error;
using common::Result;
using common::Status;

j6::ProxyFlow ToProxyFlow(const FlowDescription& flow) {
  j6::ProxyFlow out;
  out.network = flow.network == Network::kUdp ? j6::kFlowUDP : j6::kFlowTCP;
  out.source = flow.source;
  out.source_port = flow.source_port;
  out.destination = flow.destination;
  out.destination_port = flow.destination_port;
  return out;
}

// A time-out deeper in the chain is still a time-out to the caller, which tests only the top error.
Error Surface(Error error) {
  if (error.IsTimeoutInChain()) error.WithTimeout();
  return error;
}

// One dial running on the proxy's executor, awaited from another. Whoever comes second (the dial's end or
// the waiter giving up) closes a connection nobody will take.
template <class Conn>
struct PendingDial {
  std::mutex mu;
  bool abandoned = false;
  std::optional<Result<std::shared_ptr<Conn>>> result;

  // The dial's end; false when nobody waits any more.
  bool Deliver(Result<std::shared_ptr<Conn>> outcome) {
    {
      std::lock_guard lock(mu);
      if (!abandoned) {
        result.emplace(std::move(outcome));
        return true;
      }
    }
    if (outcome) (void)(*outcome)->Close();
    return false;
  }
  // The waiter's end: the outcome when it is there; the dial is abandoned either way.
  std::optional<Result<std::shared_ptr<Conn>>> Take() {
    std::lock_guard lock(mu);
    abandoned = true;
    return std::exchange(result, std::nullopt);
  }
};

template <class Conn>
asio::awaitable<void> RunDial(asio::awaitable<Result<std::shared_ptr<Conn>>> dial,
                              std::shared_ptr<PendingDial<Conn>> pending, j6::Wakeup wakeup,
                              std::shared_ptr<j6::Proxy> keep_alive) {
  Result<std::shared_ptr<Conn>> outcome = co_await std::move(dial);
  if (pending->Deliver(std::move(outcome))) wakeup.Ring();
  (void)keep_alive;
}

// Also when the waiting task is cancelled (the relay's own deadline) and its frame destroyed.
template <class Conn>
struct AbandonOnExit {
  std::shared_ptr<PendingDial<Conn>> pending;
  ~AbandonOnExit() {
    auto left = pending->Take();
    if (left && *left) (void)(**left)->Close();
  }
};

template <class Conn>
asio::awaitable<Result<std::shared_ptr<Conn>>> AwaitDial(asio::any_io_executor target,
                                                         asio::awaitable<Result<std::shared_ptr<Conn>>> dial,
                                                         std::optional<Deadline> deadline,
                                                         std::shared_ptr<j6::Proxy> keep_alive) {
  auto pending = std::make_shared<PendingDial<Conn>>();
  const AbandonOnExit<Conn> guard{pending};
  const j6::Wakeup wakeup(co_await asio::this_coro::executor);
  asio::co_spawn(target, RunDial<Conn>(std::move(dial), pending, wakeup, std::move(keep_alive)),
                 asio::detached);
  if (deadline) {
    co_await wakeup.WaitUntil(*deadline);
  } else {
    co_await wakeup.Wait();
  }
  std::optional<Result<std::shared_ptr<Conn>>> outcome = pending->Take();
  if (!outcome) co_return common::ContextDeadlineExceeded();
  co_return std::move(*outcome);
}

// A tunnel stream as the relay's outbound side of a TCP connection.
class TunnelStream final : public Stream {
 public:
  explicit TunnelStream(std::shared_ptr<j6::NetConn> conn)
      : conn_(std::move(conn)), mux_(dynamic_cast<j6::MuxStream*>(conn_.get())) {}
  ~TunnelStream() override { Close(); }

  // A stream of the tunnel's multiplexer tells when it has something to read, so an idle flow's relay
  // holds no buffer for it. Its wait is handed over as it is: no frame of this one waits above it.
  asio::awaitable<void> WaitReadable() override {
    return mux_ ? mux_->WaitReadable() : Stream::WaitReadable();
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    Result<std::size_t> n = co_await conn_->Read(buffer);
    if (n) co_return *n;
    if (j6::IsEndOfStream(n.error())) co_return std::size_t{0};
    co_return Surface(n.error());
  }
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    Result<std::size_t> n = co_await conn_->Write(data);
    if (!n) co_return Surface(n.error());
    co_return Status();
  }
  // A tunnel stream has no half-close: its FIN ends it both ways, so ending the writing side ends the
  // stream rather than leaving the far side waiting for an end that never comes.
  void CloseWrite() override { Close(); }
  void Close() override {
    if (!closed_.exchange(true)) (void)conn_->Close();
  }
  // Each write wakes the tunnel's writer and then the relay again once its frames are out, while the
  // writer idles: whatever a write's size, so larger writes leave it idle less often. The client's
  // window (2 MiB) still holds several of them.
  std::size_t LargestWrite() const override { return 256 * 1024; }

 private:
  const std::shared_ptr<j6::NetConn> conn_;
  j6::MuxStream* const mux_;  // conn_ itself when it is one, else null
  std::atomic<bool> closed_{false};
};

// The multiplexer stream that carries a flow's datagrams; null when they go another way.
j6::MuxStream* MuxStreamOf(const j6::streamToPacketConnAdapter& conn) {
  const auto* datagrams = dynamic_cast<const j6::udpTunnelConn*>(conn.inner().get());
  return datagrams != nullptr ? dynamic_cast<j6::MuxStream*>(datagrams->inner().get()) : nullptr;
}

// The UDP ASSOCIATE stream of a flow as the relay's outbound side of a UDP flow.
class TunnelPacketConn final : public PacketConn {
 public:
  explicit TunnelPacketConn(std::shared_ptr<j6::streamToPacketConnAdapter> conn)
      : conn_(std::move(conn)), mux_(MuxStreamOf(*conn_)) {}
  ~TunnelPacketConn() override { Close(); }

  // As a tunnel stream's: an idle flow's relay holds no datagram buffer while it waits.
  asio::awaitable<Status> WaitReadable(Deadline deadline) override {
    if (mux_ == nullptr) co_return Status();
    SetReadDeadline(deadline);
    co_await mux_->WaitReadable();
    if (std::chrono::steady_clock::now() >= deadline) co_return common::DeadlineExceeded();
    co_return Status();
  }

  asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::byte> buffer, Deadline deadline) override {
    SetReadDeadline(deadline);
    Result<j6::Datagram> datagram = co_await conn_->ReadFrom(buffer);
    if (!datagram) co_return Surface(datagram.error());
    co_return Datagram{datagram->size, datagram->from};
  }
  asio::awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> datagram,
                                               asio::ip::udp::endpoint to) override {
    const std::optional<asio::ip::udp::endpoint> destination = to;
    Result<std::size_t> n = co_await conn_->WriteTo(datagram, destination);
    if (!n) co_return Surface(n.error());
    co_return *n;
  }
  void Close() override {
    if (!closed_.exchange(true)) (void)conn_->Close();
  }

 private:
  void SetReadDeadline(Deadline deadline) {
    std::optional<j6::TimePoint> until;
    if (deadline != Deadline::max()) until = deadline;
    (void)conn_->SetReadDeadline(until);
  }

  const std::shared_ptr<j6::streamToPacketConnAdapter> conn_;
  j6::MuxStream* const mux_;  // under conn_, when its datagrams go through the tunnel's multiplexer
  std::atomic<bool> closed_{false};
};

// A tunnel stream as the DNS manager's upstream stream, read and written on the caller's executor.
class TunnelUpstreamStream final : public dns::UpstreamStream {
 public:
  explicit TunnelUpstreamStream(std::shared_ptr<j6::NetConn> conn) : conn_(std::move(conn)) {}
  ~TunnelUpstreamStream() override { Close(); }

  void SetDeadline(dns::Deadline deadline) override { (void)conn_->SetDeadline(deadline); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    Result<std::size_t> n = co_await conn_->Read(std::as_writable_bytes(buffer));
    if (n) co_return *n;
    if (j6::IsEndOfStream(n.error())) co_return std::size_t{0};
    co_return Surface(n.error());
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> data) override {
    Result<std::size_t> n = co_await conn_->Write(std::as_bytes(data));
    if (!n) co_return Surface(n.error());
    co_return Status();
  }
  void Close() override {
    if (!closed_.exchange(true)) (void)conn_->Close();
  }

 private:
  const std::shared_ptr<j6::NetConn> conn_;
  std::atomic<bool> closed_{false};
};

}  // namespace

J6TunnelProxy::J6TunnelProxy(std::shared_ptr<j6::Proxy> proxy)
    : proxy_(std::move(proxy)), stream_dial_wait_(kStreamDialWait) {}

J6TunnelProxy::J6TunnelProxy(std::shared_ptr<j6::Proxy> proxy, asio::any_io_executor executor,
                             std::chrono::steady_clock::duration stream_dial_wait)
    : proxy_(std::move(proxy)), executor_(std::move(executor)), stream_dial_wait_(stream_dial_wait) {}

asio::awaitable<Result<std::shared_ptr<Stream>>> J6TunnelProxy::DialContext(Deadline deadline,
                                                                            FlowDescription flow) {
  asio::any_io_executor target = executor_;
  if (!target) target = co_await asio::this_coro::executor;
  const j6::ProxyFlow proxy_flow = ToProxyFlow(flow);
  auto dial = proxy_->DialContext(proxy_flow);
  std::optional<Deadline> until;
  if (deadline != Deadline::max()) until = deadline;
  Result<std::shared_ptr<j6::NetConn>> conn =
      co_await AwaitDial<j6::NetConn>(target, std::move(dial), until, proxy_);
  if (!conn) co_return conn.error();
  std::shared_ptr<Stream> stream = std::make_shared<TunnelStream>(std::move(*conn));
  co_return stream;
}

asio::awaitable<Result<std::shared_ptr<PacketConn>>> J6TunnelProxy::DialUDP(FlowDescription flow) {
  asio::any_io_executor target = executor_;
  if (!target) target = co_await asio::this_coro::executor;
  const j6::ProxyFlow proxy_flow = ToProxyFlow(flow);
  auto dial = proxy_->DialUDP(proxy_flow);
  const std::optional<Deadline> until;
  Result<std::shared_ptr<j6::streamToPacketConnAdapter>> conn =
      co_await AwaitDial<j6::streamToPacketConnAdapter>(target, std::move(dial), until, proxy_);
  if (!conn) co_return conn.error();
  std::shared_ptr<PacketConn> packets = std::make_shared<TunnelPacketConn>(std::move(*conn));
  co_return packets;
}

asio::awaitable<Result<dns::StreamPtr>> J6TunnelProxy::DialStream(FlowDescription flow) {
  asio::any_io_executor target = executor_;
  if (!target) target = co_await asio::this_coro::executor;
  const Deadline deadline = std::chrono::steady_clock::now() + stream_dial_wait_;
  auto dial = proxy_->DialContext(ToProxyFlow(flow));
  Result<std::shared_ptr<j6::NetConn>> conn =
      co_await AwaitDial<j6::NetConn>(target, std::move(dial), deadline, proxy_);
  if (!conn) co_return conn.error();
  co_return dns::StreamPtr(std::make_unique<TunnelUpstreamStream>(std::move(*conn)));
}

}  // namespace zelto::tun
