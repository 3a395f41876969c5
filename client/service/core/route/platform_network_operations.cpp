#include "client/service/core/route/network_operations.h"

namespace zelto::route {
namespace {

class PlatformOperations final : public NetworkOperations {
 public:
  explicit PlatformOperations(std::chrono::milliseconds lookup_retry_pause)
      : lookup_retry_pause_(lookup_retry_pause) {}

  common::Result<platform::NetworkAdapter> WaitForAdapter(std::string_view name,
                                                          std::chrono::milliseconds limit) override {
    return platform::WaitForAdapter(name, limit);
  }
  common::Result<platform::NetworkAdapter> GetAdapterByName(std::string_view name) override {
    return platform::GetAdapterByName(name, lookup_retry_pause_);
  }
  common::Status SetAdapterIP(const platform::NetworkAdapter& adapter, std::string_view ip,
                              std::uint8_t prefix_length) override {
    return platform::SetAdapterIP(adapter, ip, prefix_length);
  }
  common::Status SetAdapterIPv6Address(const platform::NetworkAdapter& adapter, std::string_view ip,
                                       std::uint8_t prefix_length) override {
    return platform::SetAdapterIPv6Address(adapter, ip, prefix_length);
  }
  common::Status SetAdapterMetric(const platform::NetworkAdapter& adapter, std::uint32_t metric) override {
    return platform::SetAdapterMetric(adapter, metric);
  }
  common::Status SetAdapterIPv6Metric(const platform::NetworkAdapter& adapter,
                                      std::uint32_t metric) override {
    return platform::SetAdapterIPv6Metric(adapter, metric);
  }
  common::Status SetInterfaceDnsSettings(const platform::NetworkAdapter& adapter,
                                         std::string_view dns) override {
    return platform::SetInterfaceDnsSettings(adapter, dns);
  }
  common::Status SetInterfaceDnsSettingsIPv6(const platform::NetworkAdapter& adapter,
                                             std::string_view dns) override {
    return platform::SetInterfaceDnsSettingsIPv6(adapter, dns);
  }
  common::Status RevertInterfaceDnsSettings(const platform::NetworkAdapter& adapter) override {
    return platform::RevertInterfaceDnsSettings(adapter);
  }
  common::Result<bool> RestoreKeptDnsConfiguration() override {
    return platform::RestoreKeptDnsConfiguration();
  }
  common::Status KeepDnsConfiguration() override { return platform::KeepDnsConfiguration(); }
  common::Status AddRoute(std::string_view destination, std::uint8_t prefix_length, std::string_view next_hop,
                          std::uint32_t interface_index, std::uint32_t metric) override {
    return platform::AddRoute(destination, prefix_length, next_hop, interface_index, metric);
  }
  common::Status DeleteRoute(std::string_view destination, std::uint8_t prefix_length,
                             std::string_view next_hop, std::uint32_t interface_index) override {
    return platform::DeleteRoute(destination, prefix_length, next_hop, interface_index);
  }
  common::Status AddIPv6Route(std::string_view destination, std::uint8_t prefix_length,
                              std::string_view next_hop, std::uint32_t interface_index,
                              std::uint32_t metric) override {
    return platform::AddIPv6Route(destination, prefix_length, next_hop, interface_index, metric);
  }
  common::Status DeleteIPv6Route(std::string_view destination, std::uint8_t prefix_length,
                                 std::string_view next_hop, std::uint32_t interface_index) override {
    return platform::DeleteIPv6Route(destination, prefix_length, next_hop, interface_index);
  }
  common::Result<std::vector<platform::RouteEntry>> GetRouteTable() override {
    return platform::GetRouteTable();
  }
  common::Result<std::vector<platform::NetworkAdapter>> GetAdapters() override {
    return platform::GetAdapters();
  }
  common::Result<int> SetReversePathFilter(std::string_view interface_name, int value) override {
    return platform::SetReversePathFilter(interface_name, value);
  }
  common::Result<int> GetReversePathFilter(std::string_view interface_name) override {
    return platform::GetReversePathFilter(interface_name);
  }
  common::Status FlushDNSCache() override { return platform::FlushDNSCache(); }
  std::unique_ptr<platform::DnsSettingsGuard> GuardDnsSettings(
      const platform::NetworkAdapter& adapter) override {
    return platform::GuardInterfaceDnsSettings(adapter);
  }

 private:
  std::chrono::milliseconds lookup_retry_pause_;
};

}  // namespace

std::unique_ptr<NetworkOperations> PlatformNetworkOperations(std::chrono::milliseconds lookup_retry_pause) {
  return std::make_unique<PlatformOperations>(lookup_retry_pause);
}

}  // namespace zelto::route
