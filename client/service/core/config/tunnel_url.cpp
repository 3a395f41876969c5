#include "client/service/core/config/tunnel_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>

#include "client/service/common/format.h"
#include "client/service/core/config/tunnel_url_parts.h"

namespace zelto::config {
namespace {

namespace urls = boost::urls;

constexpr std::string_view kTunnelScheme = "j6wss";
constexpr std::string_view kMask = "***";
constexpr std::size_t kShownUserPrefix = 3;

// Percent-encodes what a strict parser refuses in the query but URL writers leave raw there, such as the
// brackets of IPv6 addresses in "addrs" ("?addrs=[2001:db8::1]:443"). Control characters stay, to be
// refused.
std::string EscapeLaxQuery(std::string_view text) {
  const auto query = text.find('?');
  if (query == std::string_view::npos) return std::string(text);
  constexpr std::string_view kLax = "[]\"<>\\^`{|} ";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(text.substr(0, query));
  for (const char c : text.substr(query)) {
    if (c == '#') break;
    if (kLax.find(c) == std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0x0f];
    }
  }
  const auto fragment = text.find('#', query);
  if (fragment != std::string_view::npos) out += text.substr(fragment);
  return out;
}

// Any URL reference, so that a text without scheme fails on the scheme check, not in the parser.
common::Result<urls::url> Parse(std::string_view text) {
  const std::string escaped = EscapeLaxQuery(text);
  const auto parsed = urls::parse_uri_reference(escaped);
  if (!parsed) return common::Error(parsed.error().message());
  // After an authority the path is empty or starts with "/". The parser lets "h:port" through as host
  // "h", an empty port and the path "port".
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      !parsed->encoded_path().starts_with('/')) {
    return common::Error("invalid port after host");
  }
  return urls::url(*parsed);
}

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Percent-encodes a user name as URL writers usually do: unreserved characters and "$&+,;=" stay, the rest
// (":" "@" "/" "?" and "*" among them) are written as %XX.
std::string EscapeUser(std::string_view user) {
  constexpr std::string_view kKept = "-_.~$&+,;=";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : user) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

// A text the parser refused may still hold a credential: hide everything up to its last "@".
std::string MaskUnparsable(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto scheme_end = text.find("://");
  const std::size_t start = scheme_end != std::string_view::npos && scheme_end < at ? scheme_end + 3 : 0;
  return std::string(text.substr(0, start)) + std::string(kMask) + std::string(text.substr(at));
}

}  // namespace

common::Status ValidateSimpleTunnelURL(std::string_view url) {
  const auto parsed = Parse(url);
  if (!parsed) return parsed.error();
  const std::string scheme = ToLower(parsed->scheme());
  if (scheme != kTunnelScheme) return common::Errorf("unsupported protocol: %s (expected j6wss)", scheme);
  // Host and addresses as the dialler will read them, so that what is saved can be dialled. (Boost.URL's
  // parameter view is not used: it reads past an empty query that a fragment follows.)
  const auto dialled = ParseTunnelURL(url);
  if (!dialled) return dialled.error();
  if (dialled->Hostname().empty()) return common::Error("domain is required");
  if (parseAddrsFromQuery(dialled->QueryFirst("addrs").value_or("")).empty()) {
    return common::Error("addrs parameter is required");
  }
  return {};
}

std::string MaskTokenInURL(std::string_view url) {
  const auto parsed = Parse(url);
  if (!parsed) return MaskUnparsable(url);
  if (!parsed->has_userinfo()) return std::string(url);
  const std::string user = parsed->user();
  const std::string shown = user.size() > kShownUserPrefix ? user.substr(0, kShownUserPrefix) : std::string();
  urls::url masked(*parsed);
  masked.remove_password();
  masked.set_encoded_user(EscapeUser(shown + std::string(kMask)));
  return std::string(masked.buffer());
}

URLCredential InspectURLCredential(std::string_view url) {
  const auto parsed = Parse(url);
  if (!parsed || !parsed->has_userinfo()) return {};
  const std::string user = parsed->user();
  if (user.empty()) return {.kind = URLCredential::Kind::EmptyUser, .user_length = 0};
  return {.kind = URLCredential::Kind::Present, .user_length = user.size()};
}

}  // namespace zelto::config
