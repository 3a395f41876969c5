/*
 * Formats flows and endpoints as text for dialing and logging, and compares UDP endpoints for the
 * packet adapter's NAT filter, treating IPv4-mapped IPv6 addresses as their IPv4 form.
 */
#include "client/service/core/j6/proxy/proxy_flow.h"

#include "client/service/common/format.h"

namespace zelto::j6 {

namespace ip = boost::asio::ip;

std::string networkText(std::uint8_t network) {
  switch (network) {
    case kFlowTCP:
      return "tcp";
    case kFlowUDP:
      return "udp";
    default:
      // int{network} prints a number rather than a character: 7 gives "network(7)".
      return common::Sprintf("network(%d)", int{network});
  }
}

std::string endpointText(const ip::address& address, std::uint16_t port) {
  // Brackets keep the port's colon apart from IPv6 colons: "[2001:db8::1]:443".
  if (address.is_v6()) return common::Sprintf("[%s]:%d", address.to_string(), int{port});
  return common::Sprintf("%s:%d", address.to_string(), int{port});
}

std::string endpointText(const ip::udp::endpoint& endpoint) {
  return endpointText(endpoint.address(), endpoint.port());
}

namespace {

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

bool sameUDPEndpoint(const ip::udp::endpoint& a, const ip::udp::endpoint& b) {
  // Ports must match exactly, and the addresses are compared after unmapping both sides.
  return a.port() == b.port() && unmapped(a.address()) == unmapped(b.address());
}

}  // namespace zelto::j6
