// Conversions between lwIP's addresses and Asio's.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>

#include "client/service/core/network/tun/stack/lwip.h"

namespace zelto::tun {

boost::asio::ip::address ToAsio(const ip_addr_t& address);
ip_addr_t ToLwip(const boost::asio::ip::address& address);
// An address in the byte form of a parsed packet header (IPv4: the first 4 bytes).
boost::asio::ip::address FromHeaderBytes(int version, const std::array<std::uint8_t, 16>& bytes);

}  // namespace zelto::tun
