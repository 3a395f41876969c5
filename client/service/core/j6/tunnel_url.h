// The tunnel URL as the dialler reads it (the parser is shared with the check made before a URL is
// saved), and the rules for its address list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/config/tunnel_url_parts.h"

namespace zelto::j6 {

using config::parseAddrsFromQuery;
using config::ParseTunnelURL;
using config::TunnelURL;

// Appends ":443" to an address without port, bracketing a bare IPv6 literal first. An address that
// already splits into host and port is kept as it is, even with an empty or non-numeric port.
std::string normalizeAddr(std::string_view addr);
std::vector<std::string> normalizeAddrs(const std::vector<std::string>& addrs);

struct HostPort {
  std::string Host;  // without brackets
  std::string Port;  // not checked
};
// "[" host "]" ":" port, or host ":" port with no further colon in host.
common::Result<HostPort> SplitHostPort(std::string_view addr);

// The destination of a flow as the SOCKS5 request names it: always a domain-name record (type 3), so IP
// literals travel as text, IPv6 without brackets.
struct Socks5Target {
  std::uint8_t Type = 3;
  std::string Host;
  std::uint16_t Port = 0;
};
common::Result<Socks5Target> parseAddr(std::string_view addr);

}  // namespace zelto::j6
