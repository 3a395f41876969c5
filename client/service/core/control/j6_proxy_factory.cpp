#include "client/service/core/control/j6_proxy_factory.h"

#include "client/service/core/j6/proxy/proxy_url.h"
#include "client/service/core/j6/tunnel_callbacks.h"

namespace zelto::control {
namespace {

class HandedOffReports final : public TunnelEvents {
 public:
  HandedOffReports(std::shared_ptr<TunnelEvents> events, common::BlockingPool& blocking)
      : events_(std::move(events)), blocking_(blocking) {}

  void OnAuthError(int status) override {
    blocking_.Post([events = events_, status] { events->OnAuthError(status); });
  }
  void OnConnectionError(j6::ErrorCategory category, const common::Error& error, const std::string& address,
                         int retries) override {
    blocking_.Post([events = events_, category, error, address, retries] {
      events->OnConnectionError(category, error, address, retries);
    });
  }
  void OnAllAddrsFailed(const std::vector<std::string>& addresses, const common::Error* last_error,
                        int total_tries) override {
    std::optional<common::Error> last = last_error ? std::optional(*last_error) : std::nullopt;
    blocking_.Post([events = events_, addresses, last = std::move(last), total_tries] {
      events->OnAllAddrsFailed(addresses, last ? &*last : nullptr, total_tries);
    });
  }
  void OnMultipathStateChange(j6::MultipathState old_state, j6::MultipathState new_state) override {
    events_->OnMultipathStateChange(old_state, new_state);
  }

 private:
  const std::shared_ptr<TunnelEvents> events_;
  common::BlockingPool& blocking_;
};

}  // namespace

J6ProxyHandle::J6ProxyHandle(std::shared_ptr<j6::Proxy> proxy, boost::asio::any_io_executor executor,
                             common::BlockingPool& blocking, TunnelReportRouter& router,
                             std::uint64_t reports)
    : traffic_(std::make_shared<tun::J6TunnelProxy>(std::move(proxy), std::move(executor))),
      blocking_(blocking),
      router_(router),
      reports_(reports) {}

void J6ProxyHandle::SetErrorCallback(ErrorEventCallback callback) {
  if (!callback) {
    traffic_->proxy()->SetErrorCallback({});
    return;
  }
  // The VPN manager may switch servers from the callback: never on the dialling flow's task.
  traffic_->proxy()->SetErrorCallback(
      [&blocking = blocking_, callback = std::move(callback)](
          const common::Error& error, const std::string& network, const std::string& address) {
        blocking.Post([callback, error, network, address] { callback(error, network, address); });
      });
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

J6ProxyFactory::J6ProxyFactory(boost::asio::any_io_executor executor, common::BlockingPool& blocking,
                               TunnelReportRouter& router, j6::DialerOptions options)
    : executor_(std::move(executor)), blocking_(blocking), router_(router), options_(std::move(options)) {}

common::Result<std::shared_ptr<Proxy>> J6ProxyFactory::CreateProxy(const std::string& url,
                                                                   std::shared_ptr<TunnelEvents> events) {
  auto made = j6::CreateProxy(executor_, url, options_);
  if (!made) return made.error();
  const std::uint64_t reports =
      router_.Attach(std::make_shared<HandedOffReports>(std::move(events), blocking_));
  return std::shared_ptr<Proxy>(
      std::make_shared<J6ProxyHandle>(std::move(*made), executor_, blocking_, router_, reports));
}

bool J6ProxyFactory::IsSwitchServiceError(const common::Error& error) const {
  return j6::IsSwitchServiceError(&error);
}

}  // namespace zelto::control
