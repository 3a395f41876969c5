/*
 * Converts addresses between lwIP's tagged ip_addr_t, Asio's address types and a parsed header's
 * 16-byte array, copying the bytes in the order they are stored, with no byte swapping.
 */
#include "client/service/core/network/tun/stack/lwip_addr.h"

#include <cstring>

namespace zelto::tun {

namespace asio = boost::asio;

asio::ip::address ToAsio(const ip_addr_t& address) {
  if (IP_IS_V6_VAL(address)) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), ip_2_ip6(&address)->addr, bytes.size());
    return asio::ip::address_v6(bytes);
  }
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &ip_2_ip4(&address)->addr, bytes.size());
  return asio::ip::address_v4(bytes);
}

ip_addr_t ToLwip(const asio::ip::address& address) {
  ip_addr_t out;
  if (address.is_v6()) {
    const auto bytes = address.to_v6().to_bytes();
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, bytes.data(), bytes.size());
    // Sets the zone explicitly, since `out` starts uninitialised; any scope id on the Asio address
    // is dropped.
    ip6_addr_clear_zone(ip_2_ip6(&out));
    return out;
  }
  const auto bytes = address.to_v4().to_bytes();
  IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
  std::memcpy(&ip_2_ip4(&out)->addr, bytes.data(), bytes.size());
  return out;
}

// Any version other than 6 is taken as IPv4, reading only bytes 0 to 3.
asio::ip::address FromHeaderBytes(int version, const std::array<std::uint8_t, 16>& bytes) {
  if (version == 6) return asio::ip::address_v6(bytes);
  return asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
}

}  // namespace zelto::tun
