// The VPN manager's view of the registered network provider: the traffic path is handed the tunnel side of
// each J6 proxy handle. The provider is looked up in the registry on every call, so one registered after
// this object was made is used all the same.
#pragma once

#include <functional>
#include <memory>

#include "client/service/core/control/vpn/vpn_ports.h"
#include "client/service/core/network/network_provider.h"

namespace zelto::control {

class TrafficPathProvider final : public NetworkProvider {
 public:
  using Registry = std::function<std::shared_ptr<network::NetworkProvider>()>;
  explicit TrafficPathProvider(Registry registry = network::GetProvider);

  // Fail when no provider is registered.
  common::Status Start(std::shared_ptr<Proxy> proxy) override;
  common::Status ChangeProxy(std::shared_ptr<Proxy> proxy) override;
  // Without a registered provider nothing runs, so there is nothing to stop, pause or resume.
  common::Status Stop() override;
  common::Status Pause() override;
  common::Status Resume() override;

 private:
  const Registry registry_;
};

}  // namespace zelto::control
