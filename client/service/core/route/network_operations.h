// The operations of the network layer that the route set-up uses, behind an interface so tests can record
// and fail them; the service uses the platform layer itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/platform/network.h"

namespace zelto::route {

class NetworkOperations {
 public:
  virtual ~NetworkOperations() = default;
  virtual common::Result<platform::NetworkAdapter> WaitForAdapter(std::string_view name,
                                                                  std::chrono::milliseconds limit) = 0;
  virtual common::Result<platform::NetworkAdapter> GetAdapterByName(std::string_view name) = 0;
  virtual common::Status SetAdapterIP(const platform::NetworkAdapter& adapter, std::string_view ip,
                                      std::uint8_t prefix_length) = 0;
  virtual common::Status SetAdapterIPv6Address(const platform::NetworkAdapter& adapter, std::string_view ip,
                                               std::uint8_t prefix_length) = 0;
  virtual common::Status SetAdapterMetric(const platform::NetworkAdapter& adapter, std::uint32_t metric) = 0;
  virtual common::Status SetAdapterIPv6Metric(const platform::NetworkAdapter& adapter,
                                              std::uint32_t metric) = 0;
  virtual common::Status SetInterfaceDnsSettings(const platform::NetworkAdapter& adapter,
                                                 std::string_view dns) = 0;
  virtual common::Status SetInterfaceDnsSettingsIPv6(const platform::NetworkAdapter& adapter,
                                                     std::string_view dns) = 0;
  virtual common::Status RevertInterfaceDnsSettings(const platform::NetworkAdapter& adapter) = 0;
  virtual common::Result<bool> RestoreKeptDnsConfiguration() = 0;
  virtual common::Status KeepDnsConfiguration() = 0;
  virtual common::Status AddRoute(std::string_view destination, std::uint8_t prefix_length,
                                  std::string_view next_hop, std::uint32_t interface_index,
                                  std::uint32_t metric) = 0;
  virtual common::Status DeleteRoute(std::string_view destination, std::uint8_t prefix_length,
                                     std::string_view next_hop, std::uint32_t interface_index) = 0;
  virtual common::Status AddIPv6Route(std::string_view destination, std::uint8_t prefix_length,
                                      std::string_view next_hop, std::uint32_t interface_index,
                                      std::uint32_t metric) = 0;
  virtual common::Status DeleteIPv6Route(std::string_view destination, std::uint8_t prefix_length,
                                         std::string_view next_hop, std::uint32_t interface_index) = 0;
  virtual common::Result<std::vector<platform::RouteEntry>> GetRouteTable() = 0;
  virtual common::Result<std::vector<platform::NetworkAdapter>> GetAdapters() = 0;
  virtual common::Result<int> SetReversePathFilter(std::string_view interface_name, int value) = 0;
  // The filter's current value; read before a change so the original can be journalled first.
  virtual common::Result<int> GetReversePathFilter(std::string_view interface_name) {
    return common::Error("rp_filter of " + std::string(interface_name) + ": not readable");
  }
  virtual common::Status FlushDNSCache() = 0;
  // Keeps the adapter's DNS settings in place against other programs until the guard ends; none by default.
  virtual std::unique_ptr<platform::DnsSettingsGuard> GuardDnsSettings(const platform::NetworkAdapter&) {
    return nullptr;
  }
};

// The machine's network layer; adapter look-ups retry `lookup_retry_pause` apart.
std::unique_ptr<NetworkOperations> PlatformNetworkOperations(
    std::chrono::milliseconds lookup_retry_pause = platform::kAdapterLookupRetryPause);

}  // namespace zelto::route
