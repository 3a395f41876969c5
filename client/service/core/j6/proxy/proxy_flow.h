// A flow as the traffic path hands it to the tunnel proxy, and the texts the proxy dials and logs it by.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <string>

namespace zelto::j6 {

inline constexpr std::uint8_t kFlowTCP = 0;
inline constexpr std::uint8_t kFlowUDP = 1;

struct ProxyFlow {
  std::uint8_t network = kFlowTCP;  // kFlowTCP, kFlowUDP; other values are carried through as they are
  boost::asio::ip::address source;
  std::uint16_t source_port = 0;
  boost::asio::ip::address destination;
  std::uint16_t destination_port = 0;
};

// "tcp", "udp" or "network(<n>)".
std::string networkText(std::uint8_t network);
// "192.0.2.1:53", "[2001:db8::1]:53".
std::string endpointText(const boost::asio::ip::address& ip, std::uint16_t port);
std::string endpointText(const boost::asio::ip::udp::endpoint& endpoint);

// Whether two UDP endpoints name the same socket; an IPv4-mapped IPv6 address equals its IPv4 form.
bool sameUDPEndpoint(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b);

}  // namespace zelto::j6
