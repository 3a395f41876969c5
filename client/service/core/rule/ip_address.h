// IP addresses and prefixes as the rules see them. An IPv4-mapped IPv6 address is an IPv4 address here:
// its text is dotted decimal and it is looked up among the IPv4 prefixes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::rule {

struct IpAddress {
  bool is_v4 = true;
  // IPv4 in the first 4 bytes; IPv6 in all 16, network byte order.
  std::array<std::uint8_t, 16> bytes{};

  // Dotted decimal, or RFC 5952 text for IPv6.
  std::string CanonicalText() const;
  bool operator==(const IpAddress&) const = default;
};

// Dotted-decimal IPv4 or IPv6 text; a zone suffix ("fe80::1%eth0") is not an address.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The canonical text of an address text, the form the learned lists store and look up; nullopt when the
// text is no address.
std::optional<std::string> CanonicalIpText(std::string_view text);

struct IpPrefix {
  IpAddress network;  // host bits cleared
  int length = 0;     // 0..32 for IPv4, 0..128 for IPv6
};

// "address/length"; host bits may be set and are cleared. Error: "invalid CIDR address: %s".
common::Result<IpPrefix> ParseIpPrefix(std::string_view text);

}  // namespace zelto::rule
