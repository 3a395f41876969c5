// UDP datagrams carried inside one stream after UDP ASSOCIATE; closing, addresses and deadlines are the
// stream's. Each datagram is one unit of the stream (one multiplexer frame), prefixed with the SOCKS5 UDP
// request header (RFC 1928, section 7):
//
//   offset  size  field
//   0       2     reserved, 00 00
//   2       1     fragment number, 00
//   3       1     address type: 01 IPv4, 03 domain name, 04 IPv6
//   4       A     address: 4 bytes, length N and N bytes, or 16 bytes
//   4+A     2     port, big-endian
//   6+A     rest  payload
//
// Outgoing datagrams always name the flow's destination (type 03); the source address of incoming ones
// is skipped. A datagram is read a whole unit at a time, so an empty datagram or a caller's short buffer
// never shifts the framing; a datagram whose header and payload exceed one frame is refused, since the
// multiplexer would split it and break the framing.
#pragma once

#include <memory>
#include <vector>

#include "client/service/core/j6/net_conn.h"
#include "client/service/core/j6/pass_through_conn.h"
#include "client/service/core/j6/tunnel_url.h"

namespace zelto::j6 {

// The largest unit one frame carries: header and payload of one datagram.
inline constexpr std::size_t kMaxUDPUnit = 32768;

class udpTunnelConn final : public PassThroughConn<UnitConn> {
 public:
  udpTunnelConn(std::shared_ptr<UnitConn> stream, Socks5Target target);

  // One datagram's payload; the part beyond `buffer` is dropped.
  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  // One datagram; returns the payload length.
  boost::asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> payload) override;

  const Socks5Target& targetAddr() const { return targetAddr_; }

 private:
  const Socks5Target targetAddr_;
  const std::vector<std::byte> header_;
};

}  // namespace zelto::j6
