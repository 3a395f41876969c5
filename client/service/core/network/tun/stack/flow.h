// What the stack hands over: every TCP connection and UDP flow it terminates, with the addresses the
// client used, so the receiver can relay it to its original destination.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zelto::tun {

enum class Network { kTcp, kUdp };

struct FlowDescription {
  Network network = Network::kTcp;
  boost::asio::ip::address source;
  std::uint16_t source_port = 0;
  boost::asio::ip::address destination;  // the original destination, as the client addressed it
  std::uint16_t destination_port = 0;
};

class TcpConn;
class UdpFlow;

// Receives each new flow once, on the stack's executor (never under the stack's lock).
class FlowHandler {
 public:
  virtual ~FlowHandler() = default;
  virtual void HandleTcp(std::shared_ptr<TcpConn> conn) = 0;
  virtual void HandleUdp(std::shared_ptr<UdpFlow> flow) = 0;
  // The reply to a datagram of `flow` that can be given at once, without waiting, on the thread that
  // read it (a resolver's cache hit); nothing for any other datagram, which then goes to its flow.
  virtual std::optional<std::vector<std::byte>> AnswerUdpInPlace(const FlowDescription& /*flow*/,
                                                                 std::span<const std::byte> /*datagram*/) {
    return std::nullopt;
  }
};

}  // namespace zelto::tun
