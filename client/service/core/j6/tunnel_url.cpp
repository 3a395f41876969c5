#include "client/service/core/j6/tunnel_url.h"

#include <cctype>
#include <charconv>

#include "client/service/common/format.h"

namespace zelto::j6 {
namespace {

constexpr std::string_view kDefaultPort = ":443";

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
  return std::string_view("-_.~$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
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

common::Result<std::string> ParseHost(std::string_view host) {
  std::string_view port_part;
  if (host.starts_with('[')) {
    const auto end = host.rfind(']');
    if (end == std::string_view::npos) return common::Error("missing ']' in host");
    port_part = host.substr(end + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port_part = host.substr(colon);
  }
  if (!ValidOptionalPort(port_part)) {
    return common::Errorf("invalid port %q after host", std::string(port_part));
  }
  for (const char c : host) {
    if (!ValidHostChar(c)) return common::Errorf("invalid character %q in host name", std::string(1, c));
  }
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

common::Result<HostPort> SplitHostPort(std::string_view addr) {
  const auto fail = [addr](std::string_view why) {
    return common::Errorf("address %s: %s", std::string(addr), std::string(why));
  };
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t after_open = 0;
  std::size_t after_close = 0;
  if (addr.starts_with('[')) {
    const auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    after_open = 1;
    after_close = end + 1;
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (addr.find('[', after_open) != std::string_view::npos) return fail("unexpected '[' in address");
  if (addr.find(']', after_close) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::string normalizeAddr(std::string_view addr) {
  if (addr.empty()) return {};
  if (SplitHostPort(addr)) return std::string(addr);
  if (addr.find(':') == std::string_view::npos || addr.starts_with('[')) {
    return std::string(addr) + std::string(kDefaultPort);
  }
  return "[" + std::string(addr) + "]" + std::string(kDefaultPort);
}

std::vector<std::string> normalizeAddrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& addr : addrs) {
    std::string normal = normalizeAddr(addr);
    if (!normal.empty()) out.push_back(std::move(normal));
  }
  return out;
}

common::Result<Socks5Target> parseAddr(std::string_view addr) {
  auto split = SplitHostPort(addr);
  if (!split) return split.error();
  const std::string& port = split->Port;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && value > 0xffff)) {
    return common::Errorf("strconv.ParseUint: parsing %q: value out of range", port);
  }
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) {
    return common::Errorf("strconv.ParseUint: parsing %q: invalid syntax", port);
  }
  return Socks5Target{3, std::move(split->Host), static_cast<std::uint16_t>(value)};
}

}  // namespace zelto::j6
