// The per-flow dispatcher: decides once for every TCP connection and UDP flow the stack terminates
// where it goes. DNS to the virtual resolver (198.18.0.2 or fd18::2, port 53) is answered by the DNS
// manager; everything else goes where the rule set sends its destination address: PROXY through the
// tunnel, DIRECT through the interface-bound dialer, REJECT refused.
//
//   auto dispatcher = NewSplitedProxy(j6_proxy);
//   relay->SetDialer(dispatcher);
//   dispatcher->ChangeProxy(other_proxy);    // later flows use the other tunnel
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "client/service/core/network/tun/dial/flow_dialer.h"
#include "client/service/core/network/tun/dispatch/udp_breaker.h"
#include "client/service/core/rule/target.h"

namespace zelto::tun {

// True exactly for port 53 of the virtual resolver's addresses.
bool shouldHijackDNS(const boost::asio::ip::address& destination, std::uint16_t port);

// The physical-interface side of DIRECT flows.
class DirectDialer {
 public:
  virtual ~DirectDialer() = default;
  // A TCP connection to `address` ("host:port").
  virtual boost::asio::awaitable<common::Result<boost::asio::ip::tcp::socket>> DialContext(
      std::string network, std::string address) = 0;
  // An unconnected UDP socket on `address` (":0" for any).
  virtual common::Result<boost::asio::ip::udp::socket> ListenPacket(
      const boost::asio::any_io_executor& executor, std::string_view network, std::string_view address) = 0;
};

// The DNS manager's side of hijacked flows.
class DNSHijacker {
 public:
  virtual ~DNSHijacker() = default;
  virtual common::Result<std::shared_ptr<Stream>> NewStream(const boost::asio::any_io_executor& executor,
                                                            boost::asio::ip::tcp::endpoint source,
                                                            boost::asio::ip::tcp::endpoint destination) = 0;
  virtual std::shared_ptr<PacketConn> NewPacketConn(const boost::asio::any_io_executor& executor,
                                                    boost::asio::ip::udp::endpoint destination) = 0;
  // The reply to a query the resolver answers from its cache without waiting; nothing otherwise.
  virtual std::optional<std::vector<std::byte>> AnswerInPlace(std::span<const std::byte> /*query*/) {
    return std::nullopt;
  }
};

// What the dispatcher routes to. The defaults are the process's own: the live rule set, the
// interface-bound dialer, the DNS manager, the process-wide breaker and the DNS manager's tunnel dialer.
struct SplitedProxyDeps {
  std::function<rule::Target(std::string_view address)> match;
  std::shared_ptr<DirectDialer> direct;
  std::shared_ptr<DNSHijacker> dns;
  udpCircuitBreaker* breaker = nullptr;
  // Gives the DNS manager a DNS dialer over the tunnel.
  std::function<void(const std::shared_ptr<TunnelProxy>&)> initDNSDialer;
};
SplitedProxyDeps DefaultSplitedProxyDeps();

class SplitedProxy final : public FlowDialer {
 public:
  // Also gives the DNS manager a DNS dialer over `proxy` (deps.initDNSDialer).
  SplitedProxy(std::shared_ptr<TunnelProxy> proxy, SplitedProxyDeps deps);

  // Later flows use `proxy`; flows already relayed keep their connections.
  void ChangeProxy(std::shared_ptr<TunnelProxy> proxy);

  boost::asio::awaitable<common::Result<std::shared_ptr<Stream>>> DialContext(Deadline deadline,
                                                                              FlowDescription flow) override;
  boost::asio::awaitable<common::Result<std::shared_ptr<PacketConn>>> DialUDP(FlowDescription flow) override;
  // A cache hit of a query to the virtual resolver.
  std::optional<std::vector<std::byte>> AnswerUdpInPlace(const FlowDescription& flow,
                                                         std::span<const std::byte> datagram) override;

 private:
  std::shared_ptr<TunnelProxy> getProxy() const;

  const SplitedProxyDeps deps_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<TunnelProxy> proxy_;
};

// A dispatcher over `proxy`, by default with the process's own dependencies.
std::shared_ptr<SplitedProxy> NewSplitedProxy(std::shared_ptr<TunnelProxy> proxy,
                                              SplitedProxyDeps deps = DefaultSplitedProxyDeps());

}  // namespace zelto::tun
