// What the gateway reads of the machine: the IPv4 route table, the adapter list, interface metrics and the
// change listeners. The service uses the platform layer; tests hand in fakes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/platform/network.h"

namespace zelto::gateway {

class NetworkSystem {
 public:
  virtual ~NetworkSystem() = default;
  virtual common::Result<std::vector<platform::RouteEntry>> GetRouteTable() = 0;
  // Up, non-loopback adapters only.
  virtual common::Result<std::vector<platform::NetworkAdapter>> GetAdapters() = 0;
  virtual common::Result<uint32_t> GetAdapterMetric(const platform::NetworkAdapter& adapter) = 0;
  // Starts a listener for one kind of change on `executor`.
  virtual common::Result<std::shared_ptr<platform::ChangeListener>> Listen(
      const boost::asio::any_io_executor& executor, platform::ChangeNotification which) = 0;
};

// The machine's own network configuration, through the platform layer.
std::shared_ptr<NetworkSystem> PlatformNetworkSystem();

}  // namespace zelto::gateway
