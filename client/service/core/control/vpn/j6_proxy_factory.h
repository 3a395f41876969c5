// Tunnels of the J6 client as the VPN manager uses them: each proxy is made on the network pool, carries the
// traffic path's view of itself (flows and proxied DNS questions become streams of the tunnel), and sends its
// reports to the events object it was made with until it is closed. The tunnel reports on its event
// loop; reports that lead to slow work (a refused token, failed addresses, a failed dial) are handed to the
// blocking pool, the multipath health is passed on at once as the dialer waits for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "client/service/common/thread_pools.h"
#include "client/service/core/control/vpn/vpn_ports.h"
#include "client/service/core/j6/proxy/proxy.h"
#include "client/service/core/network/tun/dial/j6_tunnel_proxy.h"

namespace zelto::control {

// The events object a tunnel reports to: hands the reports on to the owner's until the proxy is closed.
class HandedOffReports;

class J6ProxyHandle final : public Proxy {
 public:
  // `executor` is the one the proxy was made on: the traffic path's dials run there. `reports` is what
  // the proxy was made to report to.
  J6ProxyHandle(std::shared_ptr<j6::Proxy> proxy, boost::asio::any_io_executor executor,
                common::BlockingPool& blocking, std::shared_ptr<HandedOffReports> reports);

  void SetErrorCallback(ErrorEventCallback callback) override;
  std::string SanitizedTunnelURL() const override;
  std::optional<j6::MultipathStats> GetMultipathStats() override;
  // From a plain thread: waits for the tunnel's event loop to end.
  common::Status Close() override;

  // What the traffic path dials through.
  const std::shared_ptr<tun::J6TunnelProxy>& TrafficProxy() const { return traffic_; }

 private:
  const std::shared_ptr<tun::J6TunnelProxy> traffic_;
  common::BlockingPool& blocking_;
  const std::shared_ptr<HandedOffReports> reports_;
};

class J6ProxyFactory final : public ProxyFactory {
 public:
  J6ProxyFactory(boost::asio::any_io_executor executor, common::BlockingPool& blocking,
                 j6::DialerOptions options = {});

  // The tunnel client's error unchanged ("failed to create dialer: %w").
  common::Result<std::shared_ptr<Proxy>> CreateProxy(const std::string& url,
                                                     std::shared_ptr<TunnelEvents> events) override;
  bool IsSwitchServiceError(const common::Error& error) const override;

 private:
  const boost::asio::any_io_executor executor_;
  common::BlockingPool& blocking_;
  const j6::DialerOptions options_;
};

}  // namespace zelto::control
