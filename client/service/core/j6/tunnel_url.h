// Taking a tunnel URL apart for dialling. The parser follows the rules of Go's url.Parse, not RFC 3986's
// strict grammar: URLs written by the web interface carry raw "[" "]" in their "addrs" query and a
// percent-encoded token in their user part, and both must read.
//
//   j6wss://user:pass@tunnel.test:8443/?addrs=[2001:db8::1],192.0.2.1:8443&anonymity=1
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::j6 {

struct TunnelURL {
  std::string Scheme;  // as written
  bool HasUser = false;
  std::string User;  // percent-decoded
  std::optional<std::string> Password;
  std::string Host;      // percent-decoded, port kept: "tunnel.test:8443", "[2001:db8::1]:443"
  std::string RawQuery;  // as written, without the "?"

  // The host without its port, an IPv6 literal without its brackets.
  std::string Hostname() const;
  // TLS is used when the scheme in lower case is "j6wss".
  bool UseTLS() const;
  // The first value of `key`, percent-decoded with "+" read as a space; none when the key is absent.
  // Pairs that do not decode are skipped, as Go's Query does.
  std::optional<std::string> QueryFirst(std::string_view key) const;
};

// Errors carry the parser's reason only, never the URL (its user part may be a token).
common::Result<TunnelURL> ParseTunnelURL(std::string_view text);

// Splits on ",", trims blanks, drops empty parts; order and duplicates are kept.
std::vector<std::string> parseAddrsFromQuery(std::string_view value);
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
