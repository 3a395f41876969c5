#include "client/service/core/config/tunnel_url_parts.h"

#include <cctype>

#include "client/service/common/format.h"

namespace zelto::config {
namespace {

bool IsAlpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Decodes %XX escapes; with `plus_is_space` a "+" reads as a blank (query components).
common::Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int hi = i + 2 < text.size() ? Unhex(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? Unhex(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return common::Errorf("invalid URL escape %q", std::string(text.substr(i, 3)));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Characters a host may hold unescaped (Go's rule, which also lets brackets and a port through).
bool ValidHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// As in Go, an escape in a host may only stand for a byte of a multi-byte character, or for "%" itself
// (the zone of an IPv6 literal): "%3A" would turn into a ":" that ends the name, "%00" into nothing.
common::Status CheckHostEscapes(std::string_view host) {
  for (auto at = host.find('%'); at != std::string_view::npos; at = host.find('%', at + 1)) {
    const std::string_view escape = host.substr(at, 3);
    if (escape.size() == 3 && Unhex(escape[1]) >= 8) continue;
    if (escape == "%25") continue;
    return common::Errorf("invalid URL escape %q", std::string(escape));
  }
  return {};
}

bool ValidUserinfoChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The host with its port; the name in it (what Hostname answers) holds a ":" only between brackets.
common::Result<std::string> ParseHost(std::string_view host) {
  std::string_view port_part;
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    if (end == std::string_view::npos) return common::Error("missing ']' in host");
    port_part = host.substr(end + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port_part = host.substr(colon);
  }
  if (!ValidOptionalPort(port_part)) {
    return common::Errorf("invalid port %q after host", std::string(port_part));
  }
  for (const char c : host) {
    if (!ValidHostChar(c)) return common::Errorf("invalid character %q in host name", std::string(1, c));
  }
  if (auto escapes = CheckHostEscapes(host); !escapes) return escapes.error();
  return Unescape(host, false);
}

common::Status ParseUserinfo(std::string_view userinfo, TunnelURL& url) {
  for (const char c : userinfo) {
    if (!ValidUserinfoChar(c)) return common::Error("net/url: invalid userinfo");
  }
  url.HasUser = true;
  const auto colon = userinfo.find(':');
  auto user = Unescape(userinfo.substr(0, colon), false);
  if (!user) return user.error();
  url.User = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), false);
    if (!password) return password.error();
    url.Password = std::move(*password);
  }
  return {};
}

// The scheme, when the text starts with one; "missing protocol scheme" for a leading ":".
common::Result<std::string_view> TakeScheme(std::string_view& rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return common::Error("missing protocol scheme");
      const std::string_view scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      return scheme;
    }
    return std::string_view();
  }
  return std::string_view();
}

}  // namespace

std::string TunnelURL::Hostname() const {
  std::string_view host = Host;
  if (host.starts_with('[')) {
    const auto end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? host.npos : end - 1));
  }
  const auto colon = host.rfind(':');
  return std::string(host.substr(0, colon));
}

bool TunnelURL::UseTLS() const {
  return ToLower(Scheme) == "j6wss";
}

std::optional<std::string> TunnelURL::QueryFirst(std::string_view key) const {
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const auto name = Unescape(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

common::Result<TunnelURL> ParseTunnelURL(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return common::Error("net/url: invalid control character in URL");
    }
  }
  std::string_view rest = text.substr(0, text.find('#'));
  auto scheme = TakeScheme(rest);
  if (!scheme) return scheme.error();
  TunnelURL url;
  url.Scheme = std::string(*scheme);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return url;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  std::string_view host = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (auto status = ParseUserinfo(authority.substr(0, at), url); !status) return status.error();
    host = authority.substr(at + 1);
  }
  auto parsed_host = ParseHost(host);
  if (!parsed_host) return parsed_host.error();
  url.Host = std::move(*parsed_host);
  return url;
}

std::vector<std::string> parseAddrsFromQuery(std::string_view value) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::vector<std::string> list;
  while (true) {
    const auto comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    const auto first = part.find_first_not_of(kBlanks);
    if (first != std::string_view::npos) {
      part = part.substr(first, part.find_last_not_of(kBlanks) - first + 1);
      list.emplace_back(part);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return list;
}

}  // namespace zelto::config
