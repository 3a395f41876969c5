#include "client/service/core/control/vpn/vpn_wiring.h"

#include "client/service/core/control/vpn/j6_proxy_factory.h"
#include "client/service/core/control/vpn/traffic_path_provider.h"
#include "client/service/core/gateway/gateway.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"

namespace zelto::control {
namespace {

PrimaryInterface ToPrimaryInterface(const gateway::Interface& primary) {
  return PrimaryInterface{primary.Index, primary.IP, primary.Name, primary.Gateway};
}

class GatewayWatcher final : public NetworkWatcher {
 public:
  void Watch(std::function<void(const PrimaryInterface&)> callback) override {
    // The primary interface of this moment is already in the dialer (bound at start-up).
    (void)gateway::Watch([callback = std::move(callback)](const gateway::Interface& primary) {
      callback(ToPrimaryInterface(primary));
    });
  }
  bool NetworkAvailable() override { return gateway::getWatcher().NetworkAvailable(); }
};

}  // namespace

VPNManagerDeps RealVPNManagerDeps(boost::asio::any_io_executor network, common::BlockingPool& blocking) {
  VPNManagerDeps deps;
  deps.provider = std::make_shared<TrafficPathProvider>();
  deps.proxies = std::make_shared<J6ProxyFactory>(std::move(network), blocking);
  deps.watcher = std::make_shared<GatewayWatcher>();
  deps.bind_dialer = [](int index, const std::string& name) {
    tun::DefaultDialer().SetInterface(name, index);
  };
  deps.clock = SystemClock();
  deps.blocking = &blocking;
  return deps;
}

}  // namespace zelto::control
