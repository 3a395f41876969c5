// The DNS dialer of the traffic-capture side, installed in the DNS manager at every start of capture and
// every proxy change: DIRECT questions go over UDP sockets bound to the physical interface, PROXY
// questions over TCP streams through the tunnel, each to an upstream given as an IP literal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/dns/dns_dialer.h"
#include "client/service/core/network/tun/stack/flow.h"

namespace zelto::tun {

// Ties a new socket to the physical interface before it connects to `target` (the interface-bound
// dialer's Control).
using SocketBinder = std::function<common::Status(int fd, const boost::asio::ip::address& target)>;

// The tunnel proxy as the DNS dialer uses it: a new stream to the flow's destination through the
// tunnel, opened and then read and written on the calling coroutine's event loop.
class ProxyStreamDialer {
 public:
  virtual ~ProxyStreamDialer() = default;
  virtual boost::asio::awaitable<common::Result<dns::StreamPtr>> DialStream(FlowDescription flow) = 0;
};

class tunDNSDialer final : public dns::DNSDialer {
 public:
  // `j6Proxy` may be empty: PROXY dials then fail.
  tunDNSDialer(SocketBinder binder, std::shared_ptr<ProxyStreamDialer> j6Proxy)
      : binder_(std::move(binder)), j6Proxy_(std::move(j6Proxy)) {}

  // A connected UDP socket to `address`, bound by the binder. Error: "dial direct UDP %s: %w".
  common::Result<dns::ConnectionPtr> DialDirectUDP(const std::string& address) override;
  // A tunnel stream to `address`, which must be an IP literal and a port; an IPv4 address in
  // IPv6-mapped form is dialled as IPv4. Error: "dial proxy TCP %s: %w" and the address errors.
  boost::asio::awaitable<common::Result<dns::StreamPtr>> DialProxyTCP(const std::string& address) override;

 private:
  SocketBinder binder_;
  std::shared_ptr<ProxyStreamDialer> j6Proxy_;
};

std::shared_ptr<dns::DNSDialer> NewDNSDialer(SocketBinder binder, std::shared_ptr<ProxyStreamDialer> j6Proxy);

// Builds the dialer for a capture's proxy and installs it in the process-wide DNS manager.
void initDNSDialer(SocketBinder binder, std::shared_ptr<ProxyStreamDialer> j6Proxy);

}  // namespace zelto::tun
