/*
 * Implements the capture side's DNS dialer. DialDirectUDP runs a plain socket dialer whose hook
 * turns each socket's raw sockaddr into an address and passes the fd to the binder. DialProxyTCP
 * checks that the address is an IP literal and a port, turns it into a TCP flow and asks the
 * tunnel proxy for a stream. Both log a debug line when the dial itself fails and wrap that error
 * with the address. initDNSDialer builds a dialer and hands it to the process-wide DNS manager.
 */
#include "client/service/core/network/tun/dial/dns_dialer.h"

#include <netinet/in.h>

#include <charconv>

#include "client/service/common/format.h"
#include "client/service/core/dns/global_manager.h"
#include "client/service/log/log.h"

namespace zelto::tun {
namespace {

using common::Error;
using common::Errorf;
using common::Result;

// AF_INET6 copies the 16 address bytes and keeps the scope id, so fe80::1%2 keeps scope 2. Every
// other family is read as sockaddr_in, whose address ntohl converts from network order.
boost::asio::ip::address AddressOf(const sockaddr& target) {
  if (target.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(target);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy_n(v6.sin6_addr.s6_addr, bytes.size(), bytes.begin());
    return boost::asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(target);
  return boost::asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[host]:port", as Go's net.SplitHostPort reads them.
Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&address](const char* why) { return Error(common::Sprintf("address %s: %s", address, why)); };
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    // The closing bracket must be followed directly by ':', so "[::1]" and "[::1]x53" are
    // rejected. An empty port such as in "[::1]:" passes here and is rejected by ParsePort.
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    // For "[2001:db8::53]:53", close is 13, so the host is substr(1, 12) = "2001:db8::53" and the
    // port starts at 15.
    return HostPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  // An unbracketed address may hold only one colon, so a bare IPv6 literal like "2001:db8::53:53"
  // fails instead of being split at its last colon.
  if (address.find(':') != colon) return fail("too many colons in address");
  return HostPort{address.substr(0, colon), address.substr(colon + 1)};
}

Result<uint16_t> ParsePort(const std::string& text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes digits only, with no sign or spaces. The end check rejects "53x", and the
  // empty check rejects "". A value too big for unsigned also lands here, as invalid syntax.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Error(common::Sprintf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  // Values that fit in unsigned but not in 16 bits, e.g. 70000, get their own message. Port 0
  // passes.
  if (value > 65535) return Error(common::Sprintf("port %d out of range", value));
  return static_cast<uint16_t>(value);
}

// A TCP flow to `address`, which must be an IP literal and a port; an IPv4 address in IPv6-mapped form
// is taken as IPv4.
Result<FlowDescription> ProxyFlowTo(const std::string& address) {
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts) return Errorf("invalid address %s: %w", address, parts.error());
  Result<uint16_t> port = ParsePort(parts->port);
  if (!port) return Errorf("invalid port %s: %w", parts->port, port.error());
  boost::system::error_code parse_error;
  // make_address parses literals only, so a name like dns.google fails here and is never resolved.
  boost::asio::ip::address ip = boost::asio::ip::make_address(parts->host, parse_error);
  if (parse_error) return Errorf("invalid IP address: %s", parts->host);
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  // Source address and port keep their defaults: unspecified and 0.
  FlowDescription flow;
  flow.network = Network::kTcp;
  flow.destination = ip;
  flow.destination_port = *port;
  return flow;
}

}  // namespace

Result<dns::ConnectionPtr> tunDNSDialer::DialDirectUDP(const std::string& address) {
  // The hook runs for each socket before it connects. Without a binder the socket is left unbound.
  // A binder error fails the dial.
  dns::PlainSocketDialer dialer([this](int fd, const sockaddr& target) -> common::Status {
    if (!binder_) return {};
    return binder_(fd, AddressOf(target));
  });
  Result<dns::ConnectionPtr> connection = dialer.DialUdp(address);
  if (!connection) {
    log::Debug("[dns-dialer] direct UDP dial %s failed: %v", address, connection.error());
    return Errorf("dial direct UDP %s: %w", address, connection.error());
  }
  return connection;
}

boost::asio::awaitable<Result<dns::StreamPtr>> tunDNSDialer::DialProxyTCP(const std::string& address) {
  // Checked before parsing, and returned without wrapping or a log line.
  if (j6Proxy_ == nullptr) co_return Error("j6Proxy not configured, cannot dial proxy TCP");
  Result<FlowDescription> flow = ProxyFlowTo(address);
  // Address errors go back as they are, with no dial prefix and no log line.
  if (!flow) co_return flow.error();
  Result<dns::StreamPtr> stream = co_await j6Proxy_->DialStream(*flow);
  if (!stream) {
    log::Debug("[dns-dialer] proxy TCP dial %s failed: %v", address, stream.error());
    co_return Errorf("dial proxy TCP %s: %w", address, stream.error());
  }
  co_return stream;
}

std::shared_ptr<dns::DNSDialer> NewDNSDialer(SocketBinder binder,
                                             std::shared_ptr<ProxyStreamDialer> j6Proxy) {
  return std::make_shared<tunDNSDialer>(std::move(binder), std::move(j6Proxy));
}

// The info line is logged whether or not j6Proxy is null.
void initDNSDialer(SocketBinder binder, std::shared_ptr<ProxyStreamDialer> j6Proxy) {
  dns::SetDialer(NewDNSDialer(std::move(binder), std::move(j6Proxy)));
  log::Info("[dns-dialer] initialized with j6Proxy");
}

}  // namespace zelto::tun
