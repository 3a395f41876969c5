// Where an outbound HTTP request goes: an http or https URL taken apart into what the connection and the
// request line need, and a redirect's Location resolved against the URL that answered it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common::http {

struct HttpUrl {
  std::string url;          // the text the request was made for
  bool tls = false;         // https
  std::string host;         // a name or an address, IPv6 without brackets, lower case
  std::uint16_t port = 0;   // the default port of the scheme when the URL names none
  std::string target;       // path and query for the request line, "/" at least
  std::string host_header;  // the Host field: the authority without user information

  // "scheme://host:port" in lower case: connections are shared between requests of one origin alone.
  std::string Origin() const;
};

// Refuses anything but an absolute http or https URL with a host ("unsupported protocol scheme \"ftp\"").
Result<HttpUrl> ParseHttpUrl(std::string_view url);

// `location` (absolute or relative) resolved against `base`.
Result<HttpUrl> ResolveRedirect(const HttpUrl& base, std::string_view location);

// True when `host` is an IPv4 or IPv6 address rather than a name.
bool IsAddressLiteral(std::string_view host);

}  // namespace zelto::common::http
