// Stand-ins for the DNS manager's tests: a rule set with fixed routes that records what it learns, and
// a DNS dialer whose connections answer from a script instead of a network.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client/service/common/thread_pools.h"
#include "client/service/core/dns/dns_cache.h"
#include "client/service/core/dns/dns_dialer.h"
#include "client/service/core/dns/dns_message.h"
#include "client/service/core/dns/route_target.h"

namespace zelto::dns::testing {

// The threads a manager's clean-up task runs on, for a test's lifetime: declared before the manager.
class CleanupPools {
 public:
  CleanupThreads threads() { return {network_.executor(), &blocking_}; }

 private:
  common::NetworkPool network_{1, "dns-net"};
  common::BlockingPool blocking_{1, std::chrono::seconds(1), "dns-cleanup"};
};

class FakeRouteTable final : public RouteTable {
 public:
  // Names not listed take `fallback`.
  explicit FakeRouteTable(std::map<std::string, RouteTarget> routes,
                          RouteTarget fallback = RouteTarget::Direct)
      : routes_(std::move(routes)), fallback_(fallback) {}

  RouteTarget Match(std::string_view name) override;
  void AddDirectIp(std::string_view name, std::span<const std::string> ips) override;
  void AddProxyIp(std::span<const std::string> ips) override;

  std::vector<std::string> direct_ips() const;
  std::vector<std::string> proxy_ips() const;

 private:
  std::map<std::string, RouteTarget> routes_;
  RouteTarget fallback_;
  mutable std::mutex mu_;
  std::vector<std::string> direct_ips_;
  std::vector<std::string> proxy_ips_;
};

// The reply an upstream gives to a query, as wire bytes; empty bytes mean silence.
using Responder = std::function<std::vector<uint8_t>(const ldns_pkt& query)>;

// Every dial gives a connection that answers through the responder: a datagram for DialDirectUDP, a
// length-prefixed frame for DialProxyTCP. Records the addresses dialled.
class ScriptedDialer final : public DNSDialer {
 public:
  explicit ScriptedDialer(Responder responder) : responder_(std::move(responder)) {}

  common::Result<ConnectionPtr> DialDirectUDP(const std::string& address) override;
  boost::asio::awaitable<common::Result<StreamPtr>> DialProxyTCP(const std::string& address) override;

  // "udp <address>" or "tcp <address>" per dial, in order.
  std::vector<std::string> dials() const;

 private:
  Responder responder_;
  mutable std::mutex mu_;
  std::vector<std::string> dials_;
};

// Dials ordinary sockets: DIRECT over UDP, PROXY over TCP, neither bound to an interface. The TCP
// stream blocks its loop while it waits for a loopback resolver: a test's loop only.
class PlainDNSDialer final : public DNSDialer {
 public:
  common::Result<ConnectionPtr> DialDirectUDP(const std::string& address) override {
    return PlainSocketDialer().DialUdp(address);
  }
  boost::asio::awaitable<common::Result<StreamPtr>> DialProxyTCP(const std::string& address) override {
    common::Result<ConnectionPtr> connection = PlainSocketDialer().DialTcp(address);
    if (!connection) co_return connection.error();
    co_return BlockingStream(std::move(*connection));
  }
};

// Packs a message the way an upstream would send it.
std::vector<uint8_t> ToWire(const ldns_pkt& packet);
// A reply to `query` (its id and question) carrying `answers` in zone-file form, `rcode` and, in the
// authority section, `authority`.
PacketPtr ReplyTo(const ldns_pkt& query, const std::vector<std::string>& answers,
                  ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR, const std::vector<std::string>& authority = {});

}  // namespace zelto::dns::testing
