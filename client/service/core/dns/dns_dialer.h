// How the DNS manager reaches upstream resolvers once capture runs: DIRECT questions over UDP sockets
// that leave through the physical interface, PROXY questions over TCP streams through the tunnel. The
// traffic-capture side installs its implementation with SetDialer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/dns/upstream_dialer.h"

namespace zelto::dns {

class DNSDialer {
 public:
  virtual ~DNSDialer() = default;
  // `address` is "ip:port" as configured for the upstream.
  virtual common::Result<ConnectionPtr> DialDirectUDP(const std::string& address) = 0;
  // Opened on the calling coroutine's event loop, which the stream's reads and writes then wait on.
  virtual boost::asio::awaitable<common::Result<StreamPtr>> DialProxyTCP(const std::string& address) = 0;
};

}  // namespace zelto::dns
