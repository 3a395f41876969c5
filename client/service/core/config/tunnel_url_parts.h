// Taking a tunnel URL apart, for the dialler and for the check made before a URL is saved, so that what
// is saved is what can be dialled. The parser follows the rules of Go's url.Parse, not RFC 3986's strict
// grammar: URLs written by the web interface carry raw "[" "]" in their "addrs" query and a
// percent-encoded token in their user part, and both must read. Stricter than Go in one point: the host
// name is never empty of meaning through escapes, and never holds a ":" outside brackets.
//
//   j6wss://user:pass@tunnel.test:8443/?addrs=[2001:db8::1],192.0.2.1:8443&anonymity=1
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::config {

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

}  // namespace zelto::config
