// The fall-back the DNS manager uses before a DNS dialer is installed: a pool of exchange clients that
// ask upstreams over plain UDP sockets, bound to no interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/dns/dns_message.h"
#include "client/service/core/dns/upstream_exchange.h"

namespace zelto::dns {

class SocketRegistration;

// Exchanges one message with one upstream over a socket of its network within its time-out; a reply
// counts only with the id and question asked. Over UDP the client keeps its socket to each upstream for
// its next exchange, waiting on the event loop, and keeps it registered with the loop it last served
// (SocketRegistration), so the next exchange there starts without a system call to set it up; a socket whose
// exchange failed (a time-out, an error) is closed, so a late reply never meets a later query, and one is
// retired after kSocketUses exchanges, so its port does not stay the same for long.
class ExchangeClient {
 public:
  static constexpr int kSocketUses = 256;

  ExchangeClient(std::string network, std::chrono::milliseconds timeout)
      : network_(std::move(network)), timeout_(timeout) {}
  // Blocks; for callers that may.
  common::Result<PacketPtr> Exchange(const ldns_pkt& request, const std::string& address);
  // On the coroutine's executor. Over "tcp" it blocks (the manager's pools ask over "udp").
  boost::asio::awaitable<common::Result<PacketPtr>> ExchangeAsync(const ldns_pkt& request,
                                                                  const std::string& address,
                                                                  WireForms forms = {});

 private:
  struct KeptSocket {
    std::string address;
    ConnectionPtr connection;
    int uses = 0;
    // Declared after the connection, so it lets go of the socket before the connection closes it.
    std::shared_ptr<SocketRegistration> registration;
  };
  common::Result<PacketPtr> ExchangeOverTcp(const ldns_pkt& request, const std::string& address) const;

  std::string network_;  // "udp" or "tcp"
  std::chrono::milliseconds timeout_;
  std::vector<KeptSocket> sockets_;  // one per upstream asked
};

using ClientPtr = std::unique_ptr<ExchangeClient>;

class ClientPool {
 public:
  ClientPool(int64_t max_size, std::string network, std::chrono::milliseconds timeout)
      : max_size_(max_size), network_(std::move(network)), timeout_(timeout) {}

  // The idle client returned last, or a new one.
  ClientPtr Get();
  // Keeps the client while fewer than the maximum are idle; nothing given, nothing done.
  void Put(ClientPtr client);
  size_t IdleCount() const;

 private:
  mutable std::mutex mu_;
  std::vector<ClientPtr> clients_;
  const int64_t max_size_;
  const std::string network_;
  const std::chrono::milliseconds timeout_;
};

// Asks each upstream in order with one client of the pool and answers the first reply whatever its
// RCODE; "all upstreams failed: %w" wrapping the last error when none answers. Logs nothing.
common::Result<PacketPtr> QueryWithPool(const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams,
                                        ClientPool& pool);
// The same on the coroutine's executor; `forms` as for the exchanges of upstream_exchange.h.
boost::asio::awaitable<common::Result<PacketPtr>> QueryWithPoolAsync(
    const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams, ClientPool& pool,
    WireForms forms = {});

}  // namespace zelto::dns
