// The relay engine's work for one flow, once the flow is there: dial its outbound side, then copy both
// ways. Written over the connection type so that tests can relay fake client connections; the relay
// instantiates it with TcpConn and UdpFlow.
//
// TCP: the dial has `dial` to finish (it is cancelled then). Bytes from the client go upstream from the
// stack's own buffers, and are acknowledged to the stack only once written upstream, so a slow upstream
// slows the client instead of filling memory. An end of stream half-closes the other side; an error ends
// both. Each direction is a task of its own and the flow's two sides are closed once both have ended; the
// task that relays stays until the upload ends.
// UDP: each direction reads with a deadline `udp_idle` ahead, moved on by every datagram forwarded the
// other way; a direction ends at its deadline or an error, and the flow closes when both have ended. The
// client's side failing closes the outbound side at once, which ends the other direction.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client/service/core/dns/conn_errors.h"
#include "client/service/core/network/tun/dial/flow_dialer.h"
#include "client/service/log/log.h"

namespace zelto::tun {

struct RelayTimeouts {
  std::chrono::steady_clock::duration dial = std::chrono::seconds(5);
  std::chrono::steady_clock::duration udp_idle = std::chrono::seconds(60);
};

// A download's buffer starts small and grows while reads fill it. A read shorter than the first size
// marks a quiet flow: its buffer goes back before the next wait for bytes, so an idle flow holds none.
inline constexpr std::size_t kRelayFirstBufferBytes = 1024;
// Downloads take large chunks: fewer hand-overs to the stack thread per byte. Bytes from the client are
// acknowledged to the stack per chunk, so theirs stay small enough to reopen its window often (the
// upstream's LargestWrite).
inline constexpr std::size_t kRelayDownloadBufferBytes = 256 * 1024;
inline constexpr std::size_t kMaxDatagramBytes = 65535;

namespace relay_detail {

template <class Conn>
void EndBoth(Conn& conn, Stream& upstream) {
  conn.Abort();
  upstream.Close();
}

// One read of `from` into `buffer`, passed on to `to`: the bytes passed, 0 at the end of `from`'s stream
// (which half-closes `to`), none at an error of either side. A coroutine of its own: the results it holds
// take no room in the frame of a flow that waits for bytes.
template <class From, class To>
boost::asio::awaitable<std::optional<std::size_t>> PassOnce(From& from, To& to, std::span<std::byte> buffer) {
  auto n = co_await from.Read(buffer);
  if (!n.ok()) co_return std::nullopt;
  if (*n == 0) {
    to.CloseWrite();
    co_return 0;
  }
  auto taken = co_await to.Write(buffer.first(*n));
  if (!taken.ok()) co_return std::nullopt;
  co_return *n;
}

// Copies until the end of `from`'s stream, which half-closes `to`; false at an error of either side.
template <class From, class To>
boost::asio::awaitable<bool> Copy(From& from, To& to, std::size_t largest) {
  std::size_t size = kRelayFirstBufferBytes;
  std::unique_ptr<std::byte[]> buffer;  // none while the flow is quiet; not zeroed, reads fill it
  for (;;) {
    if (!buffer) {
      if constexpr (requires { from.WaitReadable(); }) co_await from.WaitReadable();
      buffer.reset(new std::byte[size]);
    }
    const std::optional<std::size_t> n = co_await PassOnce(from, to, std::span(buffer.get(), size));
    if (!n) co_return false;
    if (*n == 0) co_return true;
    if (*n < kRelayFirstBufferBytes) {
      buffer.reset();
    } else if (*n == size && size < largest) {
      size = std::min(size * 4, largest);
      buffer.reset(new std::byte[size]);
    }
  }
}

// The outbound side of `conn`'s flow, dialled within `timeout`; none when that failed (logged). A
// coroutine of its own: the flow's relay keeps none of the dial's state while the flow lasts.
template <class Conn>
boost::asio::awaitable<std::shared_ptr<Stream>> DialUpstream(const Conn& conn, FlowDialer& dialer,
                                                             std::chrono::steady_clock::duration timeout) {
  const FlowDescription flow = conn.Flow();
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto dialed = co_await dns::AwaitUntil(dialer.DialContext(deadline, flow), deadline);
  if (!dialed) dialed.emplace(common::ContextDeadlineExceeded());
  if (!dialed->ok()) {
    log::Warn("[relay][tcp] dial %s failed: %v", DestinationText(flow), dialed->error());
    co_return nullptr;
  }
  co_return std::move(dialed->value());
}

// Both sides of a TCP flow, shared by its two directions; the direction that ends last closes them.
template <class Conn>
struct TcpFlow {
  TcpFlow(std::shared_ptr<Conn> client, std::shared_ptr<Stream> outbound)
      : conn(std::move(client)), upstream(std::move(outbound)) {}
  void DirectionEnded() {
    if (running.fetch_sub(1) != 1) return;
    conn->Close();
    upstream->Close();
  }
  const std::shared_ptr<Conn> conn;
  const std::shared_ptr<Stream> upstream;
  std::atomic<int> running{2};
};

// The client's bytes the stack holds, up to `largest`, written upstream and then acknowledged to the stack:
// how many, 0 at the client's end of stream (which half-closes upstream), none at an error of either side.
// A coroutine of its own, as PassOnce.
template <class Conn>
boost::asio::awaitable<std::optional<std::size_t>> PassPieces(Conn& conn, Stream& upstream,
                                                              std::size_t largest) {
  auto pieces = co_await conn.ReadPieces(largest);
  if (!pieces.ok()) co_return std::nullopt;
  if (pieces->empty()) {
    upstream.CloseWrite();
    co_return 0;
  }
  std::size_t n = 0;
  for (const auto piece : *pieces) n += piece.size();
  auto taken = co_await upstream.WritePieces(*pieces);
  if (!taken.ok()) co_return std::nullopt;
  conn.Acknowledge(n);
  co_return n;
}

// Passes the client's bytes upstream as the stack holds them, up to the upstream's LargestWrite at a
// time, each chunk acknowledged once upstream took it, until the client's end of stream, which
// half-closes upstream; false at an error of either side.
template <class Conn>
boost::asio::awaitable<bool> CopyFromClient(Conn& conn, Stream& upstream) {
  const std::size_t largest = upstream.LargestWrite();
  for (;;) {
    // A quiet flow waits here, where nothing of a read is held yet.
    if constexpr (requires { conn.WaitReadable(); }) co_await conn.WaitReadable();
    const std::optional<std::size_t> n = co_await PassPieces(conn, upstream, largest);
    if (!n) co_return false;
    if (*n == 0) co_return true;
  }
}

template <class Conn>
boost::asio::awaitable<void> UpstreamToClient(std::shared_ptr<TcpFlow<Conn>> flow) {
  const bool clean = co_await Copy(*flow->upstream, *flow->conn, kRelayDownloadBufferBytes);
  if (!clean) EndBoth(*flow->conn, *flow->upstream);
  flow->DirectionEnded();
}

// Read deadlines of both sides of a UDP flow; each direction moves the other's on.
struct IdleDeadlines {
  explicit IdleDeadlines(std::chrono::steady_clock::duration idle_for) : idle(idle_for) {}
  Deadline Next() const { return std::chrono::steady_clock::now() + idle; }
  const std::chrono::steady_clock::duration idle;
  std::atomic<Deadline> client{Deadline::max()};
  std::atomic<Deadline> upstream{Deadline::max()};
};

// True when the read that ended at `used` should wait on: its deadline was moved on meanwhile.
inline bool Extended(const common::Error& error, const std::atomic<Deadline>& deadline, Deadline used) {
  return error.IsTimeout() && deadline.load() > used;
}

template <class Flow>
boost::asio::awaitable<void> FlowToUpstream(std::shared_ptr<Flow> flow, std::shared_ptr<PacketConn> upstream,
                                            std::shared_ptr<IdleDeadlines> deadlines) {
  const FlowDescription description = flow->Flow();
  const boost::asio::ip::udp::endpoint destination(description.destination, description.destination_port);
  deadlines->client = deadlines->Next();
  for (;;) {
    const std::optional<Deadline> used = deadlines->client.load();
    auto datagram = co_await flow->Receive(used);
    if (!datagram.ok()) {
      if (Extended(datagram.error(), deadlines->client, *used)) continue;
      // The client's side is gone (the stack stopped): nobody is left to take an answer.
      if (!datagram.error().IsTimeout()) upstream->Close();
      co_return;
    }
    const std::span<const std::byte> bytes(*datagram);
    auto written = co_await upstream->WriteTo(bytes, destination);
    if (!written.ok()) co_return;
    deadlines->upstream = deadlines->Next();
    deadlines->client = deadlines->Next();
  }
}

template <class Flow>
boost::asio::awaitable<void> UpstreamToFlow(std::shared_ptr<Flow> flow, std::shared_ptr<PacketConn> upstream,
                                            std::shared_ptr<IdleDeadlines> deadlines) {
  const FlowDescription description = flow->Flow();
  const boost::asio::ip::udp::endpoint destination(description.destination, description.destination_port);
  deadlines->upstream = deadlines->Next();
  for (;;) {
    const Deadline used = deadlines->upstream.load();
    auto readable = co_await upstream->WaitReadable(used);
    if (!readable.ok()) {
      if (Extended(readable.error(), deadlines->upstream, used)) continue;
      co_return;
    }
    // Held only while a datagram is on its way, so an idle flow holds none.
    const std::unique_ptr<std::byte[]> buffer(new std::byte[kMaxDatagramBytes]);
    const std::span<std::byte> room(buffer.get(), kMaxDatagramBytes);
    auto datagram = co_await upstream->ReadFrom(room, used);
    if (!datagram.ok()) {
      if (Extended(datagram.error(), deadlines->upstream, used)) continue;
      co_return;
    }
    if (datagram->from != destination) continue;  // only the destination answers this flow
    flow->Send(room.first(datagram->size));
    deadlines->client = deadlines->Next();
    deadlines->upstream = deadlines->Next();
  }
}

}  // namespace relay_detail

template <class Conn>
boost::asio::awaitable<void> RelayTcp(std::shared_ptr<Conn> conn, std::shared_ptr<FlowDialer> dialer,
                                      RelayTimeouts timeouts) {
  std::shared_ptr<Stream> upstream = co_await relay_detail::DialUpstream(*conn, *dialer, timeouts.dial);
  if (!upstream) {
    conn->Abort();
    co_return;
  }
  auto relayed = std::make_shared<relay_detail::TcpFlow<Conn>>(std::move(conn), std::move(upstream));
  // The download is a task of its own on this flow's executor (the relay gives each flow a strand), the
  // upload goes on in this one: waiting for both under one task would keep a parallel group and two
  // more tasks alive for as long as the flow lasts, most of an idle flow's memory.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, relay_detail::UpstreamToClient(relayed),
                        boost::asio::detached);
  const bool clean = co_await relay_detail::CopyFromClient(*relayed->conn, *relayed->upstream);
  if (!clean) relay_detail::EndBoth(*relayed->conn, *relayed->upstream);
  relayed->DirectionEnded();
}

template <class Flow>
boost::asio::awaitable<void> RelayUdp(std::shared_ptr<Flow> flow, std::shared_ptr<FlowDialer> dialer,
                                      RelayTimeouts timeouts) {
  using boost::asio::experimental::awaitable_operators::operator&&;
  const FlowDescription description = flow->Flow();
  auto dialed = co_await dialer->DialUDP(description);
  if (!dialed.ok()) {
    log::Warn("[relay][udp] dial %s failed: %v", DestinationText(description), dialed.error());
    flow->Close();
    co_return;
  }
  std::shared_ptr<PacketConn> upstream = std::move(*dialed);
  auto deadlines = std::make_shared<relay_detail::IdleDeadlines>(timeouts.udp_idle);
  co_await (relay_detail::FlowToUpstream(flow, upstream, deadlines) &&
            relay_detail::UpstreamToFlow(flow, upstream, deadlines));
  upstream->Close();
  flow->Close();
}

}  // namespace zelto::tun
