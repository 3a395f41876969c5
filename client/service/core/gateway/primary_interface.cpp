/*
 * Chooses the machine's IPv4 uplink. It reads the route table and the adapter list, and indexes
 * the adapters by interface index. It then scans the default routes for the lowest sum of adapter
 * metric and route metric, passing over routes whose next hop is the service's own address. The
 * winning route supplies Index and Gateway, and the matching adapter, when listed, adds Name and
 * the addresses. A failed read, an empty table or no qualifying route gives none.
 */
#include "client/service/core/gateway/primary_interface.h"

#include <limits>
#include <unordered_map>

#include "client/service/log/log.h"

namespace zelto::gateway {
namespace {

// The service's own adapter address: default routes through it are ours, not the machine's.
constexpr std::string_view kOwnNextHop = "198.18.0.1";

}  // namespace

std::optional<Interface> GetPrimaryInterface(NetworkSystem& system) {
  auto routes = system.GetRouteTable();
  if (!routes) {
    log::Debug("[gateway-win] Failed to get route table: %v", routes.error());
    return std::nullopt;
  }
  if (routes->empty()) {
    log::Debug("[gateway-win] Route table is empty");
    return std::nullopt;
  }
  auto adapters = system.GetAdapters();
  if (!adapters) {
    log::Debug("[gateway-win] Failed to get adapter list: %v", adapters.error());
    return std::nullopt;
  }
  // The pointers stay valid because *adapters is not changed again before return; emplace keeps
  // the first adapter when two share an index.
  std::unordered_map<uint32_t, const platform::NetworkAdapter*> by_index;
  for (const platform::NetworkAdapter& adapter : *adapters)
    by_index.emplace(adapter.InterfaceIndex, &adapter);

  // The strict < below keeps the earliest of equal totals: two routes at 100 leave the first one
  // in table order as best.
  uint32_t best_total = std::numeric_limits<uint32_t>::max();
  const platform::RouteEntry* best = nullptr;
  for (const platform::RouteEntry& route : *routes) {
    if (route.Destination != "0.0.0.0" || route.PrefixLength != 0) continue;
    if (route.NextHop == kOwnNextHop) {
      log::Debug("[gateway-win] ignore: %s", route.NextHop);
      continue;
    }
    // An unlisted adapter or a failed metric read leaves 0, so that route competes on its route
    // metric alone.
    uint32_t interface_metric = 0;
    const auto adapter = by_index.find(route.InterfaceIndex);
    if (adapter == by_index.end()) {
      log::Debug("[gateway-win] adapter not found for interfaceIndex=%d", route.InterfaceIndex);
    } else if (auto metric = system.GetAdapterMetric(*adapter->second); !metric) {
      log::Debug("[gateway-win] get adapter metric failed: interfaceIndex=%d, err=%v", route.InterfaceIndex,
                 metric.error());
    } else {
      interface_metric = *metric;
    }
    const uint32_t total = interface_metric + route.Metric;  // wraps as the system's unsigned sum does
    if (total < best_total) {
      best_total = total;
      best = &route;
      log::Debug(
          "[gateway-win] best route: gateway=%s, interfaceIndex=%d, routeMetric=%d, interfaceMetric=%d, "
          "totalMetric=%d",
          route.NextHop, route.InterfaceIndex, route.Metric, interface_metric, total);
    }
  }
  if (best == nullptr) {
    log::Debug("[gateway-win] no default route found");
    return std::nullopt;
  }

  // The uint32_t index narrows to int; Name, IP and IPv6 stay empty unless the adapter is listed.
  Interface primary{static_cast<int>(best->InterfaceIndex), "", "", best->NextHop, {}};
  if (const auto adapter = by_index.find(best->InterfaceIndex); adapter != by_index.end()) {
    primary.Name = adapter->second->FriendlyName;
    if (!adapter->second->IPAddress.empty()) primary.IP = adapter->second->IPAddress.front();
    primary.IPv6 = adapter->second->IPv6Address;
  }
  return primary;
}

}  // namespace zelto::gateway
