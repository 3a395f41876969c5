/*
 * Routes each TCP connection and UDP flow that the stack terminates to one outbound side. Port 53
 * of the virtual resolver is checked first and goes to deps_.dns whatever the rules say. Any other
 * flow is routed by deps_.match, which is given the bare destination IP text: PROXY uses the
 * tunnel that getProxy returns, DIRECT uses deps_.direct, and REJECT or any other target goes
 * through Refusal. proxy_ is shared state behind mu_: ChangeProxy replaces it under a unique lock
 * and hands the new tunnel to initDNSDialer, while dials take a copy of it under a shared lock.
 */
#include "client/service/core/network/tun/dispatch/splited_proxy.h"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>

#include "client/service/common/enum_names.h"
#include "client/service/common/format.h"
#include "client/service/core/dns/global_manager.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"
#include "client/service/core/network/tun/dial/dns_dialer.h"
#include "client/service/core/network/tun/dispatch/conn_adapters.h"
#include "client/service/core/rule/engine.h"
#include "client/service/log/log.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using common::Error;
using common::Errorf;
using common::Result;

// Makes the process's DefaultDialer fit the DirectDialer interface used for DIRECT flows.
class BoundDirectDialer final : public DirectDialer {
 public:
  asio::awaitable<Result<asio::ip::tcp::socket>> DialContext(std::string network,
                                                             std::string address) override {
    // The dialled result is a variant, and std::get takes the TCP socket alternative out of it. If
    // another alternative is held, std::get throws std::bad_variant_access.
    auto conn = co_await DefaultDialer().DialContext(std::move(network), std::move(address));
    if (!conn.ok()) co_return conn.error();
    co_return std::get<asio::ip::tcp::socket>(std::move(*conn));
  }
  Result<asio::ip::udp::socket> ListenPacket(const asio::any_io_executor& executor, std::string_view network,
                                             std::string_view address) override {
    return DefaultDialer().ListenPacket(executor, network, address);
  }
};

// Serves hijacked flows from the dns module: pipe connections for TCP and UDP, and the global
// manager's cache for answers given in place.
class ManagerHijacker final : public DNSHijacker {
 public:
  Result<std::shared_ptr<Stream>> NewStream(const asio::any_io_executor& executor,
                                            asio::ip::tcp::endpoint source,
                                            asio::ip::tcp::endpoint destination) override {
    auto conn = dns::NewDNSPipeConnWithAddrs(executor, source, destination);
    if (!conn.ok()) return conn.error();
    return NewDNSStream(std::move(*conn));
  }
  std::shared_ptr<PacketConn> NewPacketConn(const asio::any_io_executor& executor,
                                            asio::ip::udp::endpoint destination) override {
    return NewDNSPacketConn(dns::NewDNSPacketConnWithAddrs(executor, destination));
  }
  std::optional<std::vector<std::byte>> AnswerInPlace(std::span<const std::byte> query) override {
    // Reads the same bytes through a uint8_t view, because the manager's API takes uint8_t. The
    // size stays the same and nothing is copied.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(query.data()), query.size());
    std::optional<std::vector<uint8_t>> hit = dns::GetGlobalManager().AnswerPlainHit(bytes);
    if (!hit) return std::nullopt;
    // The cached reply is copied into a std::byte vector so it matches the DNSHijacker signature.
    const auto* reply = reinterpret_cast<const std::byte*>(hit->data());
    return std::vector<std::byte>(reply, reply + hit->size());
  }
};

// The answer for a target that is not dialled: REJECT, or one this build does not know.
Error Refusal(Network network, rule::Target target, const std::string& destination) {
  // REJECT is logged at Debug level and gives "connection rejected", which the tests check for.
  // Any other target is logged at Warn level, since only REJECT is expected to reach this point.
  const bool tcp = network == Network::kTcp;
  if (target == rule::Target::Reject) {
    if (tcp) {
      log::Debug("[route][tcp] rejected: %s", destination);
    } else {
      log::Debug("[route][udp] rejected: %s", destination);
    }
    return Error("connection rejected");
  }
  if (tcp) {
    log::Warn("[route][tcp] unknown target type: %v for %s", target, destination);
  } else {
    log::Warn("[route][udp] unknown target type: %v for %s", target, destination);
  }
  return Errorf("unknown target type: %v", target);
}

}  // namespace

bool shouldHijackDNS(const asio::ip::address& destination, std::uint16_t port) {
  // The port is checked first, so most flows never have their address formatted into text.
  if (port != 53) return false;
  const std::string text = destination.to_string();
  return text == "198.18.0.2" || text == "fd18::2";
}

SplitedProxyDeps DefaultSplitedProxyDeps() {
  SplitedProxyDeps deps;
  deps.match = [](std::string_view address) { return rule::Match(address); };
  deps.direct = std::make_shared<BoundDirectDialer>();
  deps.dns = std::make_shared<ManagerHijacker>();
  // This is a raw pointer to the process-wide breaker, so the breaker must outlive every
  // dispatcher that uses these deps.
  deps.breaker = &GlobalUdpBreaker();
  deps.initDNSDialer = [](const std::shared_ptr<TunnelProxy>& proxy) {
    // Only a tunnel that can carry the DNS manager's streams gets its questions.
    auto j6Proxy = std::dynamic_pointer_cast<ProxyStreamDialer>(proxy);
    // If the tunnel is not a ProxyStreamDialer, the DNS manager's dialer is left as it was.
    if (!j6Proxy) return;
    tun::initDNSDialer(
        [](int fd, const asio::ip::address& target) { return DefaultDialer().Control(fd, target); },
        std::move(j6Proxy));
  };
  return deps;
}

SplitedProxy::SplitedProxy(std::shared_ptr<TunnelProxy> proxy, SplitedProxyDeps deps)
    : deps_(std::move(deps)), proxy_(std::move(proxy)) {
  // A null proxy is refused before initDNSDialer runs, so getProxy never returns null to a dial.
  // deps.initDNSDialer must hold a callable.
  if (!proxy_) throw std::invalid_argument("SplitedProxy without a proxy");
  deps_.initDNSDialer(proxy_);
}

std::shared_ptr<SplitedProxy> NewSplitedProxy(std::shared_ptr<TunnelProxy> proxy, SplitedProxyDeps deps) {
  return std::make_shared<SplitedProxy>(std::move(proxy), std::move(deps));
}

void SplitedProxy::ChangeProxy(std::shared_ptr<TunnelProxy> proxy) {
  // The proxy is validated before the lock is taken, so a bad argument leaves both proxy_ and the
  // DNS dialer as they were.
  if (!proxy) throw std::invalid_argument("SplitedProxy without a proxy");
  std::unique_lock lock(mu_);
  proxy_ = proxy;
  // This runs while the unique lock is still held, so the swap and the DNS dialer update happen in
  // the same order as the ChangeProxy calls.
  deps_.initDNSDialer(proxy);
  log::Debug("[splited-proxy] Proxy changed atomically");
}

std::shared_ptr<TunnelProxy> SplitedProxy::getProxy() const {
  std::shared_lock lock(mu_);
  // The caller gets a copy of the shared_ptr, which keeps that tunnel alive for the whole dial
  // even if ChangeProxy replaces it meanwhile.
  return proxy_;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> SplitedProxy::DialContext(Deadline deadline,
                                                                           FlowDescription flow) {
  // address is the bare IP, used for rule lookup. destination is "host:port", bracketed for IPv6,
  // and is used for dialling and logs.
  const std::string address = flow.destination.to_string();
  const std::string destination = DestinationText(flow);
  const std::string network = NetworkText(flow.network);

  // The hijack check comes before the rules, so a REJECT rule on the resolver's own address does
  // not stop DNS.
  if (shouldHijackDNS(flow.destination, flow.destination_port)) {
    const asio::ip::tcp::endpoint source(flow.source, flow.source_port);
    const asio::ip::tcp::endpoint target(flow.destination, flow.destination_port);
    // The flow's own source and destination are passed on, so the DNS manager sees the client's
    // endpoints.
    auto stream = deps_.dns->NewStream(co_await asio::this_coro::executor, source, target);
    if (!stream.ok()) {
      log::Error("[dns-hijack][tcp] failed to create DNS connection: %v", stream.error());
      co_return stream.error();
    }
    log::Debug("[route][tcp] dns hijack: %s -> dns-manager", destination);
    co_return stream;
  }

  const rule::Target target = deps_.match(address);
  log::Trace("[route][tcp] %s -> %s", destination, target);
  switch (target) {
    case rule::Target::Proxy: {
      // The tunnel is held locally across the co_await, so a ChangeProxy during the dial does not
      // affect this flow.
      const std::shared_ptr<TunnelProxy> proxy = getProxy();
      auto stream = co_await proxy->DialContext(deadline, flow);
      if (!stream.ok())
        log::Debug("[route][tcp] proxy dial failed: %s, error: %v", destination, stream.error());
      // The tunnel's error is returned unchanged, so the caller sees the tunnel's own message.
      co_return stream;
    }
    case rule::Target::Direct: {
      // DIRECT dials the "host:port" text, for example "[2001:db8::5]:443".
      auto socket = co_await deps_.direct->DialContext(network, destination);
      if (!socket.ok()) {
        log::Debug("[route][tcp] direct dial failed: %s, error: %v", destination, socket.error());
        co_return socket.error();
      }
      co_return NewSocketStream(std::move(*socket));
    }
    // REJECT leaves the switch and reaches Refusal, and so does any target not listed here.
    case rule::Target::Reject:
      break;
  }
  co_return Refusal(Network::kTcp, target, destination);
}

std::optional<std::vector<std::byte>> SplitedProxy::AnswerUdpInPlace(const FlowDescription& flow,
                                                                     std::span<const std::byte> datagram) {
  // Only queries to the virtual resolver are looked up. Every other flow gets nullopt without the
  // DNS side being asked.
  if (!shouldHijackDNS(flow.destination, flow.destination_port)) return std::nullopt;
  return deps_.dns->AnswerInPlace(datagram);
}

asio::awaitable<Result<std::shared_ptr<PacketConn>>> SplitedProxy::DialUDP(FlowDescription flow) {
  const std::string address = flow.destination.to_string();
  const std::string destination = DestinationText(flow);
  const std::string network = NetworkText(flow.network);
  // The executor is read once and shared by the hijacked connection and the direct socket.
  const auto executor = co_await asio::this_coro::executor;

  if (shouldHijackDNS(flow.destination, flow.destination_port)) {
    log::Debug("[route][udp] dns hijack: %s -> dns-manager", destination);
    const asio::ip::udp::endpoint target(flow.destination, flow.destination_port);
    co_return deps_.dns->NewPacketConn(executor, target);
  }

  const rule::Target target = deps_.match(address);
  log::Trace("[route][udp] %s -> %s", destination, target);
  switch (target) {
    case rule::Target::Proxy: {
      const std::shared_ptr<TunnelProxy> proxy = getProxy();
      auto conn = co_await proxy->DialUDP(flow);
      if (!conn.ok()) {
        log::Debug("[route][udp] proxy UDP creation failed: %s, error: %v", destination, conn.error());
      }
      co_return conn;
    }
    case rule::Target::Direct: {
      // Only DIRECT UDP is gated by the breaker. PROXY and TCP flows are never counted or refused
      // by it.
      if (!deps_.breaker->allow()) {
        log::Debug("[route][udp] circuit breaker open, rejecting: %s", destination);
        co_return Error("circuit breaker open: too many recent failures");
      }
      // The socket is bound to any local port and is not connected, so the destination is not part
      // of socket creation.
      auto socket = deps_.direct->ListenPacket(executor, network, ":0");
      if (!socket.ok()) {
        // Each socket failure counts toward opening the breaker, and the success at the next step
        // closes it again.
        deps_.breaker->recordError();
        log::Debug("[route][udp] direct UDP creation failed: %s, error: %v", destination, socket.error());
        co_return socket.error();
      }
      deps_.breaker->recordSuccess();
      co_return newTrackedPacketConn(std::move(*socket));
    }
    case rule::Target::Reject:
      break;
  }
  co_return Refusal(Network::kUdp, target, destination);
}

std::string NetworkText(Network network) {
  constexpr std::array<std::string_view, 2> kNetworkNames{"tcp", "udp"};
  // Ties the size of the name table to the number of Network values, so adding an enumerator
  // without a name fails to compile.
  static_assert(kNetworkNames.size() == common::EnumCount<Network::kUdp>);
  const std::string_view name = common::EnumEntry(kNetworkNames, network, {});
  // A value outside the table has no name and prints as its number, for example 7 gives
  // "network(7)".
  return name.empty() ? common::Sprintf("network(%d)", static_cast<int>(network)) : std::string(name);
}

std::string DestinationText(const FlowDescription& flow) {
  const std::string host = flow.destination.to_string();
  const std::string port = std::to_string(flow.destination_port);
  return flow.destination.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace zelto::tun
