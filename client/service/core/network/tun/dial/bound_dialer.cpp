/*
 * Implements the interface-bound dialer. DialContext parses the network name and "host:port",
 * takes a literal host or resolves a name, and filters the addresses by family. It then opens,
 * binds and connects one socket per candidate, in order, until one succeeds. ListenPacket accepts
 * only literal hosts and binds a datagram socket after the same binding step. Control is the
 * single place a socket gets SO_BINDTOIFINDEX; it reads the current name-and-index pair through a
 * mutex-guarded shared pointer that SetInterface replaces whole.
 */
#include "client/service/core/network/tun/dial/bound_dialer.h"

#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "client/service/common/async/asio_errors.h"
#include "client/service/common/format.h"
#include "client/service/common/owned.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::tcp;
using asio::ip::udp;
using common::Error;
using common::Errorf;
using common::Result;
using common::Status;

// Any admits both address families; V4 and V6 come from a trailing 4 or 6 in the network name.
enum class Family { Any, V4, V6 };

struct Network {
  bool stream = false;
  Family family = Family::Any;
};

// An exact, case-sensitive match against the six names. Anything else, such as "tcpx" or "TCP",
// yields no value, and the caller reports an unknown network.
std::optional<Network> ParseNetwork(std::string_view network) {
  struct Known {
    std::string_view name;
    Network network;
  };
  static constexpr Known kKnown[] = {
      {"tcp", {true, Family::Any}},  {"tcp4", {true, Family::V4}},  {"tcp6", {true, Family::V6}},
      {"udp", {false, Family::Any}}, {"udp4", {false, Family::V4}}, {"udp6", {false, Family::V6}},
  };
  for (const Known& known : kKnown) {
    if (known.name == network) return known.network;
  }
  return std::nullopt;
}

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "host:port", "[v6 host]:port" or ":port".
Result<HostPort> SplitHostPort(std::string_view text) {
  // Splitting at the last colon lets bracketed IPv6 through: "[2001:db8::1]:80" gives host
  // "[2001:db8::1]", whose brackets are then stripped. "2001:db8::1:80" leaves a colon in an
  // unbracketed host and is refused. An empty host, as in ":0", is kept.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error("too many colons in address");
  }
  HostPort result{std::string(host), 0};
  // Parsing into a uint16_t makes "http" and "70000" fail, and the end check refuses trailing text
  // such as "80x".
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), result.port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return Errorf("invalid port %q", std::string(port_text));
  }
  return result;
}

// IPv4-mapped IPv6 addresses count as IPv4, as everywhere else in the service.
address Unmap(const address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// Expects an already unmapped address, so a mapped IPv4 address fits V4 and not V6.
bool FitsFamily(const address& ip, Family family) {
  switch (family) {
    case Family::V4:
      return ip.is_v4();
    case Family::V6:
      return ip.is_v6();
    case Family::Any:
      return true;
  }
  return false;
}

// The addresses to try for `host`, in resolver order.
asio::awaitable<Result<std::vector<address>>> LookUp(const std::string& host, Family family) {
  std::vector<address> found;
  boost::system::error_code ec;
  // A literal IP skips the resolver entirely. A name is resolved with an empty service, and a
  // resolver failure comes back as a "lookup <host>" error.
  const address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    found.push_back(literal);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto results =
        co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::ErrorFromAsio("lookup " + host, ec);
    for (const auto& entry : results) found.push_back(entry.endpoint().address());
  }
  std::vector<address> usable;
  for (const address& ip : found) {
    const address unmapped = Unmap(ip);
    if (FitsFamily(unmapped, family)) usable.push_back(unmapped);
  }
  if (usable.empty()) co_return Error("no suitable address found");
  co_return usable;
}

std::string EndpointText(const address& ip, uint16_t port) {
  // Brackets IPv6 so per-address errors read like the dial's own input, e.g. "[2001:db8::1]:443".
  if (ip.is_v6()) return common::Sprintf("[%s]:%d", ip.to_string(), port);
  return common::Sprintf("%s:%d", ip.to_string(), port);
}

// Opens a socket of `Socket`'s protocol for `ip`, binds it to the interface and connects it.
template <class Socket>
asio::awaitable<Result<Socket>> ConnectOne(const BoundDialer& dialer, const address& ip, uint16_t port) {
  using Protocol = typename Socket::protocol_type;
  // The endpoint's protocol follows the address, so each candidate gets a v4 or v6 socket of its
  // own.
  const typename Protocol::endpoint endpoint(ip, port);
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return common::ErrorFromAsio("socket", ec);
  // Binding needs the open descriptor and must precede connect, so the kernel's route choice for
  // the connect already uses the bound interface. On any early return, the socket object closes
  // the descriptor as it goes out of scope.
  if (Status bound = dialer.Control(socket.native_handle(), ip); !bound) co_return bound.error();
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::ErrorFromAsio("connect", ec);
  co_return std::move(socket);
}

// Tries candidates one after another, not in parallel. Each failure is wrapped with its endpoint,
// and only the last is returned, so with two failing addresses the error names the second.
template <class Socket>
asio::awaitable<Result<Conn>> ConnectFirst(const BoundDialer& dialer, const std::vector<address>& candidates,
                                           const std::string& network, uint16_t port) {
  std::optional<Error> last;
  for (const address& ip : candidates) {
    Result<Socket> connected = co_await ConnectOne<Socket>(dialer, ip, port);
    if (connected) co_return Conn(std::move(*connected));
    last = Errorf("dial %s %s: %w", network, EndpointText(ip, port), connected.error());
    // Checked after each failure so that a cancelled dial stops instead of moving on to the next
    // address.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  co_return *last;
}

}  // namespace

// Starts with an empty name and index 0, which Control treats as no binding.
BoundDialer::BoundDialer() : binding_(std::make_shared<const Binding>()) {}

void BoundDialer::SetInterface(std::string name, int32_t index) {
  // The new pair is built before the lock is taken, so the critical section is only a pointer
  // swap. Readers still holding the old pointer keep a consistent old pair.
  auto next = std::make_shared<const Binding>(Binding{std::move(name), index});
  std::lock_guard lock(mu_);
  binding_ = std::move(next);
}

void BoundDialer::SetRoutingMark(int32_t mark) {
  // Only GetDialerInfo reads the mark; no socket option uses it.
  routing_mark_.store(mark);
}

std::shared_ptr<const BoundDialer::Binding> BoundDialer::binding() const {
  std::lock_guard lock(mu_);
  return binding_;
}

DialerInfo BoundDialer::GetDialerInfo() const {
  // A single snapshot, so the reported name and index come from the same pair.
  const auto current = binding();
  return DialerInfo{current->name, current->index, routing_mark_.load()};
}

Status BoundDialer::Control(int fd, const std::optional<address>& target) const {
  // A non-global target returns success untouched. No target (a wildcard listen) goes on to
  // binding.
  if (target && !IsGlobalUnicast(*target)) return {};
  const auto current = binding();
  int index = current->index;
  // A non-zero index is used as is. With index 0 and a name, the name is looked up on every call,
  // so an interface that has disappeared fails the next socket, e.g. with ENODEV.
  if (index == 0 && !current->name.empty()) {
    index = static_cast<int>(if_nametoindex(current->name.c_str()));
    if (index == 0) {
      // errno is saved at once because Sprintf and strerror run before WithErrno reads it.
      const int err = errno;
      return Error(common::Sprintf("interface %q: %s", current->name, std::strerror(err))).WithErrno(err);
    }
  }
  // With no name and no index, the socket follows the routing table.
  if (index == 0) return {};
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) != 0) {
    const int err = errno;
    return Error(common::Sprintf("bind to interface %d: %s", index, std::strerror(err))).WithErrno(err);
  }
  return {};
}

asio::awaitable<Result<Conn>> BoundDialer::DialContext(std::string network, std::string address_text) const {
  const std::optional<Network> kind = ParseNetwork(network);
  if (!kind) co_return Errorf("dial %s %s: unknown network %s", network, address_text, network);
  Result<HostPort> target = SplitHostPort(address_text);
  if (!target) co_return Errorf("dial %s %s: %w", network, address_text, target.error());
  Result<std::vector<address>> candidates = co_await LookUp(target->host, kind->family);
  if (!candidates) co_return Errorf("dial %s %s: %w", network, address_text, candidates.error());
  if (kind->stream) co_return co_await ConnectFirst<tcp::socket>(*this, *candidates, network, target->port);
  co_return co_await ConnectFirst<udp::socket>(*this, *candidates, network, target->port);
}

Result<udp::socket> BoundDialer::ListenPacket(const asio::any_io_executor& executor, std::string_view network,
                                              std::string_view address_text) const {
  const std::optional<Network> kind = ParseNetwork(network);
  // Stream networks are refused with the same message as unknown names.
  if (!kind || kind->stream)
    return Errorf("listen %s %s: unknown network %s", network, address_text, network);
  Result<HostPort> local = SplitHostPort(address_text);
  if (!local) return Errorf("listen %s %s: %w", network, address_text, local.error());

  std::optional<address> host;
  boost::system::error_code ec;
  // Listen hosts are never resolved: "localhost" is refused, and so is a literal outside the
  // family, such as "::1" for "udp4".
  if (!local->host.empty()) {
    host = Unmap(asio::ip::make_address(local->host, ec));
    if (ec || !FitsFamily(*host, kind->family)) {
      return Errorf("listen %s %s: invalid IP address %s", network, address_text, local->host);
    }
  }
  // An empty host listens on the IPv6 wildcard, which also carries IPv4 unless the network says "udp6".
  address bind_ip = asio::ip::address_v6::any();
  if (host) {
    bind_ip = *host;
  } else if (kind->family == Family::V4) {
    bind_ip = asio::ip::address_v4::any();
  }
  const udp::endpoint endpoint(bind_ip, local->port);

  udp::socket socket(executor);
  socket.open(endpoint.protocol(), ec);
  // Only the wildcard IPv6 case sets v6_only. It is off for "udp", so IPv4 arrives as mapped
  // addresses, and on for "udp6". It is skipped when open failed.
  if (!ec && !host && bind_ip.is_v6()) socket.set_option(asio::ip::v6_only(kind->family == Family::V6), ec);
  if (ec) return Errorf("listen %s %s: %w", network, address_text, common::ErrorFromAsio("socket", ec));
  // Control gets the explicit host, if any, so a loopback listen stays unbound while a wildcard
  // listen is bound.
  if (Status bound = Control(socket.native_handle(), host); !bound) {
    return Errorf("listen %s %s: %w", network, address_text, bound.error());
  }
  socket.bind(endpoint, ec);
  if (ec) return Errorf("listen %s %s: %w", network, address_text, common::ErrorFromAsio("bind", ec));
  return socket;
}

BoundDialer& DefaultDialer() {
  return common::Owned<BoundDialer>::Get();
}

bool IsGlobalUnicast(const address& ip) {
  const address unmapped = Unmap(ip);
  if (unmapped.is_v4()) {
    const auto v4 = unmapped.to_v4();
    const bool link_local = (v4.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
    return !v4.is_unspecified() && !v4.is_loopback() && !v4.is_multicast() && !link_local &&
           v4 != asio::ip::address_v4::broadcast();
  }
  const auto v6 = unmapped.to_v6();
  // IPv6 excludes ::, ::1, ff00::/8 and fe80::/10; unique-local and documentation ranges count as
  // global.
  return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast() && !v6.is_link_local();
}

}  // namespace zelto::tun
