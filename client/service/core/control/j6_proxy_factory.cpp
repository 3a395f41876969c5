#include "client/service/core/control/j6_proxy_factory.h"

#include "client/service/core/j6/proxy/proxy_url.h"
#include "client/service/core/j6/tunnel_callbacks.h"

namespace zelto::control {

J6ProxyHandle::J6ProxyHandle(std::shared_ptr<j6::Proxy> proxy, boost::asio::any_io_executor executor,
                             TunnelReportRouter& router, std::uint64_t reports)
    : traffic_(std::make_shared<tun::J6TunnelProxy>(std::move(proxy), std::move(executor))),
      router_(router),
      reports_(reports) {}

void J6ProxyHandle::SetErrorCallback(ErrorEventCallback callback) {
  traffic_->proxy()->SetErrorCallback(std::move(callback));
}

std::string J6ProxyHandle::SanitizedTunnelURL() const {
  return j6::sanitizeTunnelURL(traffic_->proxy()->tunnelURL());
}

std::optional<j6::MultipathStats> J6ProxyHandle::GetMultipathStats() {
  return traffic_->proxy()->GetMultipathStats();
}

common::Status J6ProxyHandle::Close() {
  // Off the router first: what the tunnel reports while it winds down is not news for anyone.
  router_.Detach(reports_);
  return traffic_->proxy()->Close();
}

J6ProxyFactory::J6ProxyFactory(boost::asio::any_io_executor executor, TunnelReportRouter& router,
                               j6::DialerOptions options)
    : executor_(std::move(executor)), router_(router), options_(std::move(options)) {}

common::Result<std::shared_ptr<Proxy>> J6ProxyFactory::CreateProxy(const std::string& url,
                                                                   std::shared_ptr<TunnelEvents> events) {
  auto made = j6::CreateProxy(executor_, url, options_);
  if (!made) return made.error();
  const std::uint64_t reports = router_.Attach(std::move(events));
  return std::shared_ptr<Proxy>(
      std::make_shared<J6ProxyHandle>(std::move(*made), executor_, router_, reports));
}

bool J6ProxyFactory::IsSwitchServiceError(const common::Error& error) const {
  return j6::IsSwitchServiceError(&error);
}

}  // namespace zelto::control
