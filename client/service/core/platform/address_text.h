// Parsing of the address texts the network operations take.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace zelto::platform {

// The address written in `text`, or none. An IPv4-mapped IPv6 address counts as the IPv4 address it maps.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);

}  // namespace zelto::platform
