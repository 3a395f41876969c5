/*
 * Turns one UDP ASSOCIATE tunnel stream into a packet connection for a single flow. ReadFrom
 * reports each inner Read as one datagram from the flow's destination, and WriteTo sends one frame
 * only when its target matches that destination, dropping anything else while reporting it as
 * fully written. The shared closed_ flag gates ReadFrom and WriteTo and makes Close act once.
 * Plain Read and Write skip that flag and go straight to the inner stream.
 */
#include "client/service/core/j6/proxy/packet_adapter.h"

#include <utility>

#include "client/service/core/j6/net_error.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

namespace asio = boost::asio;
using asio::ip::udp;

streamToPacketConnAdapter::streamToPacketConnAdapter(std::shared_ptr<NetConn> stream, const ProxyFlow& flow)
    : PassThroughConn(std::move(stream)),
      localAddr_(asio::ip::address_v4::any(), 0),
      remoteAddr_(flow.destination, flow.destination_port),
      targetAddr_(endpointText(flow.destination, flow.destination_port)),
      sourceAddr_(endpointText(flow.source, flow.source_port)) {}

asio::awaitable<common::Result<Datagram>> streamToPacketConnAdapter::ReadFrom(std::span<std::byte> buffer) {
  if (closed_.load()) {
    log::Trace("[j6-proxy] UDP adapter read from closed connection");
    co_return EndOfStream();
  }
  auto n = co_await inner_->Read(buffer);
  if (!n) {
    log::Trace("[j6-proxy] UDP adapter read error: %v", n.error());
    co_return n.error();
  }
  log::Trace("[j6-proxy] UDP packet received: %d bytes from %s", *n, endpointText(remoteAddr_));
  // The sender is always the flow's destination, whatever the datagram carries.
  co_return Datagram{*n, remoteAddr_};
}

asio::awaitable<common::Result<std::size_t>> streamToPacketConnAdapter::WriteTo(
    std::span<const std::byte> buffer, std::optional<udp::endpoint> to) {
  if (closed_.load()) {
    log::Trace("[j6-proxy] UDP adapter write to closed connection");
    co_return EndOfStream();
  }
  if (to && !sameUDPEndpoint(*to, remoteAddr_)) {
    log::Debug("[j6-proxy] Symmetric NAT filter: %s->%s, dropping packet to %s", sourceAddr_, targetAddr_,
               endpointText(*to));
    co_return buffer.size();
  }
  // An oversized datagram fails here; it is never split, since the far end reads one frame as one datagram.
  auto n = co_await inner_->Write(buffer);
  if (!n) {
    log::Trace("[j6-proxy] UDP packet write error (%d bytes): %v", buffer.size(), n.error());
    co_return n.error();
  }
  log::Trace("[j6-proxy] UDP packet sent: %d bytes to %s", *n, targetAddr_);
  co_return *n;
}

asio::awaitable<common::Result<std::size_t>> streamToPacketConnAdapter::Read(std::span<std::byte> buffer) {
  // Read and Write do not check closed_; they report whatever the inner stream does.
  co_return co_await inner_->Read(buffer);
}

asio::awaitable<common::Result<std::size_t>> streamToPacketConnAdapter::Write(
    std::span<const std::byte> buffer) {
  co_return co_await inner_->Write(buffer);
}

common::Status streamToPacketConnAdapter::Close() {
  // exchange returns the previous value, so only the first Close reaches the inner stream, and
  // every later one succeeds without doing anything.
  if (closed_.exchange(true)) {
    log::Trace("[j6-proxy] UDP adapter already closed");
    return {};
  }
  log::Debug("[j6-proxy] Closing UDP adapter for %s->%s", sourceAddr_, targetAddr_);
  return inner_->Close();
}

NetAddr streamToPacketConnAdapter::LocalAddr() const {
  return {"udp", endpointText(localAddr_)};
}

}  // namespace zelto::j6
