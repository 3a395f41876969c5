// The packet connection a UDP flow gets from the tunnel proxy: datagrams of one UDP ASSOCIATE stream,
// all exchanged with the flow's destination. Replies are reported as coming from the destination
// whatever their header says; datagrams for any other destination are dropped (a symmetric NAT), so a
// flow can only ever talk to the address it was opened for.
//
//   auto conn = co_await proxy->DialUDP(flow);
//   co_await (*conn)->WriteTo(payload, std::nullopt);        // to the flow's destination
//   auto datagram = co_await (*conn)->ReadFrom(buffer);      // datagram->from is the destination
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "client/service/core/j6/net_conn.h"
#include "client/service/core/j6/pass_through_conn.h"
#include "client/service/core/j6/proxy/proxy_flow.h"

namespace zelto::j6 {

struct Datagram {
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint from;
};

// The stream operations (Read, Write, deadlines, RemoteAddr) are the UDP tunnel stream's; LocalAddr is
// "udp" 0.0.0.0:0 and Close closes the stream once.
class streamToPacketConnAdapter final : public PassThroughConn<NetConn> {
 public:
  // `stream` is the udpTunnelConn of `flow`.
  streamToPacketConnAdapter(std::shared_ptr<NetConn> stream, const ProxyFlow& flow);

  // One datagram. EndOfStream() after Close.
  boost::asio::awaitable<common::Result<Datagram>> ReadFrom(std::span<std::byte> buffer);
  // One datagram to the flow's destination (`to` absent or the same endpoint); for another destination
  // nothing is sent and the full length is returned. EndOfStream() after Close.
  boost::asio::awaitable<common::Result<std::size_t>> WriteTo(
      std::span<const std::byte> buffer, std::optional<boost::asio::ip::udp::endpoint> to);

  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  boost::asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer) override;
  common::Status Close() override;
  NetAddr LocalAddr() const override;

  const boost::asio::ip::udp::endpoint& remoteAddr() const { return remoteAddr_; }

 private:
  const boost::asio::ip::udp::endpoint localAddr_;
  const boost::asio::ip::udp::endpoint remoteAddr_;
  const std::string targetAddr_;
  const std::string sourceAddr_;
  std::atomic<bool> closed_{false};
};

}  // namespace zelto::j6
