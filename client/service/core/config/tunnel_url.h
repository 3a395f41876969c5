// Checks and log-safe forms of J6 tunnel URLs. Taking a URL apart for dialling: tunnel_url_parts.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::config {

// In this order: the parser's reason (the URL itself is not repeated); "unsupported protocol: %s (expected
// j6wss)" with the scheme in lower case; the dialling parser's reason; "domain is required"; "addrs
// parameter is required" (the first "addrs" value is absent or holds no address). A URL that passes is
// read by the dialler with the same host and at least one address.
common::Status ValidateSimpleTunnelURL(std::string_view url);

// The URL for a log record: the user part becomes the user name's first three characters (only when it is
// longer than three) followed by "***", percent-encoded ("%2A%2A%2A"); any password is dropped. A URL
// without user part stays as it is. Text that does not parse as a URL has everything between "://" (or its
// start) and its last "@" replaced by "***".
std::string MaskTokenInURL(std::string_view url);

// What a URL carries as credential, for trace records that may state its presence and length only.
struct URLCredential {
  enum class Kind { None, EmptyUser, Present };  // None: unparsable or no user part
  Kind kind = Kind::None;
  std::size_t user_length = 0;
};
URLCredential InspectURLCredential(std::string_view url);

}  // namespace zelto::config
