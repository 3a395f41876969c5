// What the relay engine asks for the outbound side of each flow, and what it gets back: a byte stream
// for a TCP connection, a packet connection for a UDP flow. The dispatcher, the tunnel proxy and the
// refusing dialer used while capture is stopped all answer through this interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/network/tun/stack/flow.h"

namespace zelto::tun {

using Deadline = std::chrono::steady_clock::time_point;

// The outbound side of one TCP connection.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to buffer.size() bytes; 0 at the end of the stream.
  virtual boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) = 0;
  // Until a Read would not wait (bytes, the end or an error are there), so that a reader takes its
  // buffer only then. Streams that cannot tell answer at once.
  virtual boost::asio::awaitable<void> WaitReadable() { co_return; }
  // All of `data`.
  virtual boost::asio::awaitable<common::Status> Write(std::span<const std::byte> data) = 0;
  // All of `pieces` in order, as one Write of them joined. Streams without a gathering write of their
  // own join them in a buffer of their size.
  virtual boost::asio::awaitable<common::Status> WritePieces(
      std::span<const std::span<const std::byte>> pieces) {
    if (pieces.size() == 1) co_return co_await Write(pieces.front());
    std::size_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    const std::unique_ptr<std::byte[]> joined(new std::byte[size]);  // not zeroed: filled below
    std::size_t at = 0;
    for (const auto piece : pieces) {
      std::memcpy(joined.get() + at, piece.data(), piece.size());
      at += piece.size();
    }
    co_return co_await Write(std::span<const std::byte>(joined.get(), size));
  }
  // Nothing more will be written; reading goes on where the peer allows it.
  virtual void CloseWrite() = 0;
  virtual void Close() = 0;
  // The most bytes the relay gathers from the client for one Write.
  virtual std::size_t LargestWrite() const { return 64 * 1024; }
};

struct Datagram {
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint from;
};

// The outbound side of one UDP flow.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // The next datagram, cut to buffer.size(), with its source. An error marked IsTimeout once `deadline`
  // passes first.
  virtual boost::asio::awaitable<common::Result<Datagram>> ReadFrom(std::span<std::byte> buffer,
                                                                    Deadline deadline) = 0;
  // Until a datagram can be read, so that a reader takes its buffer only then; an error marked
  // IsTimeout once `deadline` passes first. Connections that cannot tell answer at once.
  virtual boost::asio::awaitable<common::Status> WaitReadable(Deadline /*deadline*/) {
    co_return common::Status();
  }
  virtual boost::asio::awaitable<common::Result<std::size_t>> WriteTo(std::span<const std::byte> datagram,
                                                                      boost::asio::ip::udp::endpoint to) = 0;
  virtual void Close() = 0;
};

// Dials the outbound side of a flow. The relay cancels a TCP dial that has not finished by `deadline`;
// the dialer may pass the deadline on.
class FlowDialer {
 public:
  virtual ~FlowDialer() = default;
  virtual boost::asio::awaitable<common::Result<std::shared_ptr<Stream>>> DialContext(
      Deadline deadline, FlowDescription flow) = 0;
  virtual boost::asio::awaitable<common::Result<std::shared_ptr<PacketConn>>> DialUDP(
      FlowDescription flow) = 0;
  // As FlowHandler::AnswerUdpInPlace: never waits; nothing when the datagram must go to its flow.
  virtual std::optional<std::vector<std::byte>> AnswerUdpInPlace(const FlowDescription& /*flow*/,
                                                                 std::span<const std::byte> /*datagram*/) {
    return std::nullopt;
  }
};

// The tunnel as the dispatcher uses it: carries a flow to its destination through the tunnel. The J6
// proxy implements it; a proxy that also implements ProxyStreamDialer (dns_dialer.h) carries the DNS
// manager's proxied questions too.
class TunnelProxy : public FlowDialer {};

// "tcp", "udp", or "network(%d)" for any other kind.
std::string NetworkText(Network network);
// The destination as address and port: "203.0.113.5:443", "[2001:db8::1]:443".
std::string DestinationText(const FlowDescription& flow);

}  // namespace zelto::tun
