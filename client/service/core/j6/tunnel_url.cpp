#include "client/service/core/j6/tunnel_url.h"

#include <charconv>

#include "client/service/common/format.h"

namespace zelto::j6 {
namespace {

constexpr std::string_view kDefaultPort = ":443";

}  // namespace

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
