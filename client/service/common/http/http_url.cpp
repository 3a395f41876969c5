/*
 * Turns URL text into an HttpUrl with Boost.URL. ParseHttpUrl takes an absolute URL, and
 * ResolveRedirect first resolves a Location against the base URL's text. Both end in FromParsed,
 * which checks scheme and host and fills the connection and request-line fields.
 */
#include "client/service/common/http/http_url.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "client/service/common/format.h"

namespace zelto::common::http {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // ASCII letters only, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<HttpUrl> FromParsed(const boost::urls::url_view& parsed) {
  HttpUrl out;
  out.url = std::string(parsed.buffer());
  const std::string scheme = Lower(parsed.scheme());
  if (scheme != "http" && scheme != "https") return Errorf("unsupported protocol scheme %q", scheme);
  if (!parsed.has_authority() || parsed.host_address().empty()) return Errorf("no host in URL %q", out.url);
  out.tls = scheme == "https";
  out.host = Lower(parsed.host_address());
  if (parsed.has_port()) {
    // An explicit port of 0 is refused rather than replaced by the scheme's default.
    if (parsed.port_number() == 0) return Errorf("invalid port in URL %q", out.url);
    out.port = parsed.port_number();
  } else {
    out.port = out.tls ? 443 : 80;
  }
  out.target = parsed.encoded_path().empty() ? "/" : std::string(parsed.encoded_path());
  if (parsed.has_query()) out.target += "?" + std::string(parsed.encoded_query());
  out.host_header = std::string(parsed.encoded_host_and_port());
  return out;
}

}  // namespace

std::string HttpUrl::Origin() const {
  return Sprintf("%s://%s:%d", tls ? "https" : "http", host, port);
}

Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Errorf("invalid URL %q", url);
  return FromParsed(*parsed);
}

Result<HttpUrl> ResolveRedirect(const HttpUrl& base, std::string_view location) {
  const auto base_view = boost::urls::parse_uri(base.url);
  const auto reference = boost::urls::parse_uri_reference(location);
  if (!base_view || !reference) return Errorf("invalid redirect location %q", location);
  boost::urls::url resolved;
  if (const auto done = boost::urls::resolve(*base_view, *reference, resolved); !done) {
    return Errorf("invalid redirect location %q", location);
  }
  resolved.remove_fragment();
  return FromParsed(resolved);
}

bool IsAddressLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace zelto::common::http
