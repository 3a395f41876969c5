// How the control layer drives traffic capture: one interface, NetworkProvider, whose only kind here is
// the TUN provider, and the description of a provider that the metrics document carries.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/network/tun/dial/flow_dialer.h"

namespace zelto::network {

using ProviderType = std::string;
inline constexpr char kTUNProviderType[] = "tun";

struct NetworkInfo {
  ProviderType Type;
  std::string InterfaceName;
  int32_t InterfaceIndex = 0;
  int32_t RoutingMark = 0;
  std::string DeviceName;
  std::string VirtualIP;
  std::string VirtualDNS;
  int MTU = 0;
  int ListenPort = 0;
  std::string ListenAddr;
};

// The keys in field order; the interface fields always, the others only when set.
nlohmann::ordered_json ToJson(const NetworkInfo& info);

class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  virtual common::Status ChangeProxy(std::shared_ptr<tun::TunnelProxy> proxy) = 0;
  virtual NetworkInfo GetInfo() = 0;
  virtual bool IsPaused() = 0;
  virtual common::Status Pause() = 0;
  virtual common::Status Resume() = 0;
  virtual common::Status Start(std::shared_ptr<tun::TunnelProxy> proxy) = 0;
  virtual common::Status Stop() = 0;
  virtual ProviderType Type() = 0;
};

// The service's slot (a ProviderRegistry); empty until SetProvider, and outside the service's run.
void SetProvider(std::shared_ptr<NetworkProvider> provider);
std::shared_ptr<NetworkProvider> GetProvider();

}  // namespace zelto::network
