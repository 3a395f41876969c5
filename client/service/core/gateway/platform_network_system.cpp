#include "client/service/core/gateway/network_system.h"

namespace zelto::gateway {
namespace {

// Linux reports the changes made while a listener pauses after a signal (Windows drops them), so a pause
// as long as the debounce would split one burst into two passes. Kept well below the 800 ms debounce.
constexpr platform::ListenerTimings kListenerTimings{std::chrono::milliseconds(200),
                                                     std::chrono::milliseconds(5000)};

class PlatformSystem final : public NetworkSystem {
 public:
  common::Result<std::vector<platform::RouteEntry>> GetRouteTable() override {
    return platform::GetRouteTable();
  }
  common::Result<std::vector<platform::NetworkAdapter>> GetAdapters() override {
    return platform::GetAdapters();
  }
  common::Result<uint32_t> GetAdapterMetric(const platform::NetworkAdapter& adapter) override {
    return platform::GetAdapterMetric(adapter);
  }
  common::Result<std::shared_ptr<platform::ChangeListener>> Listen(
      const boost::asio::any_io_executor& executor, platform::ChangeNotification which) override {
    return platform::monitorEvent(executor, which, kListenerTimings);
  }
};

}  // namespace

std::shared_ptr<NetworkSystem> PlatformNetworkSystem() {
  return std::make_shared<PlatformSystem>();
}

}  // namespace zelto::gateway
