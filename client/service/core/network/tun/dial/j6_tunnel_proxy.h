// A J6 tunnel as the traffic path uses it: flows of the dispatcher and the DNS manager's proxied
// questions become streams of the tunnel's session.
//
//   auto proxy = j6::CreateProxy(io.get_executor(), url);
//   auto tunnel = std::make_shared<tun::J6TunnelProxy>(*proxy, io.get_executor());
//   provider->Start(tunnel);
//
// Dials run on the proxy's executor (when given) and are awaited from the caller's; a dial that misses
// its deadline is abandoned and the connection it still produces is closed. Reads and writes of the
// connections run on the caller's executor. A tunnel stream has no half-close: CloseWrite ends the whole
// stream, as the tunnel server ends both directions at the first FIN.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "client/service/core/j6/proxy/proxy.h"
#include "client/service/core/network/tun/dial/dns_dialer.h"
#include "client/service/core/network/tun/dial/flow_dialer.h"

namespace zelto::tun {

// How long DialStream waits for the tunnel stream.
inline constexpr std::chrono::seconds kStreamDialWait{5};

class J6TunnelProxy final : public TunnelProxy, public ProxyStreamDialer {
 public:
  // Dials on the caller's executor.
  explicit J6TunnelProxy(std::shared_ptr<j6::Proxy> proxy);
  // `executor` is the one the proxy was created on (j6::CreateProxy).
  J6TunnelProxy(std::shared_ptr<j6::Proxy> proxy, boost::asio::any_io_executor executor,
                std::chrono::steady_clock::duration stream_dial_wait = kStreamDialWait);

  boost::asio::awaitable<common::Result<std::shared_ptr<Stream>>> DialContext(Deadline deadline,
                                                                              FlowDescription flow) override;
  // Without a deadline of its own: bounded by the proxy's stream and SOCKS5 time-outs.
  boost::asio::awaitable<common::Result<std::shared_ptr<PacketConn>>> DialUDP(FlowDescription flow) override;
  // Gives up after stream_dial_wait.
  boost::asio::awaitable<common::Result<dns::StreamPtr>> DialStream(FlowDescription flow) override;

  const std::shared_ptr<j6::Proxy>& proxy() const { return proxy_; }

 private:
  const std::shared_ptr<j6::Proxy> proxy_;
  const boost::asio::any_io_executor executor_;  // empty: the caller's
  const std::chrono::steady_clock::duration stream_dial_wait_;
};

}  // namespace zelto::tun
