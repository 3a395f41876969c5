// Tunnels of the J6 client as the VPN manager uses them: each proxy is made on the process's tunnel event
// loop, carries the traffic path's view of itself (flows and proxied DNS questions become streams of the
// tunnel), and has its reports routed to the events object it was made with until it is closed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "client/service/core/control/tunnel_report_router.h"
#include "client/service/core/control/vpn_ports.h"
#include "client/service/core/j6/proxy/proxy.h"
#include "client/service/core/network/tun/j6_tunnel_proxy.h"

namespace zelto::control {

class J6ProxyHandle final : public Proxy {
 public:
  // `executor` is the one the proxy was made on: the traffic path's dials run there.
  J6ProxyHandle(std::shared_ptr<j6::Proxy> proxy, boost::asio::any_io_executor executor,
                TunnelReportRouter& router, std::uint64_t reports);

  void SetErrorCallback(ErrorEventCallback callback) override;
  std::string SanitizedTunnelURL() const override;
  std::optional<j6::MultipathStats> GetMultipathStats() override;
  // From a plain thread: waits for the tunnel's event loop to end.
  common::Status Close() override;

  // What the traffic path dials through.
  const std::shared_ptr<tun::J6TunnelProxy>& TrafficProxy() const { return traffic_; }

 private:
  const std::shared_ptr<tun::J6TunnelProxy> traffic_;
  TunnelReportRouter& router_;
  const std::uint64_t reports_;
};

class J6ProxyFactory final : public ProxyFactory {
 public:
  J6ProxyFactory(boost::asio::any_io_executor executor, TunnelReportRouter& router,
                 j6::DialerOptions options = {});

  // The tunnel client's error unchanged ("failed to create dialer: %w").
  common::Result<std::shared_ptr<Proxy>> CreateProxy(const std::string& url,
                                                     std::shared_ptr<TunnelEvents> events) override;
  bool IsSwitchServiceError(const common::Error& error) const override;

 private:
  const boost::asio::any_io_executor executor_;
  TunnelReportRouter& router_;
  const j6::DialerOptions options_;
};

}  // namespace zelto::control
