/*
 * Table-driven tests of the tunnel-name check and of the primary-interface choice. Each case loads
 * a fresh FakeNetworkSystem with routes, adapters and per-index metrics or metric errors. It then
 * compares the printed result with the printed expected Interface, so a mismatch shows both
 * records along with the case name.
 */
#include "client/service/core/gateway/primary_interface.h"

#include <gtest/gtest.h>

#include "client/service/common/format.h"
#include "client/service/core/gateway/testing/fake_network_system.h"

namespace zelto::gateway {
namespace {

using platform::NetworkAdapter;
using platform::RouteEntry;

RouteEntry Default(const char* next_hop, uint32_t index, uint32_t metric) {
  return RouteEntry{"0.0.0.0", 0, next_hop, index, metric};
}

// The addresses keep their order, and the first one becomes Interface::IP.
NetworkAdapter Adapter(uint32_t index, const char* name, std::vector<std::string> addresses) {
  NetworkAdapter adapter;
  adapter.InterfaceIndex = index;
  adapter.LUID = index;
  adapter.FriendlyName = name;
  adapter.OperStatus = 1;
  adapter.IfType = 6;
  adapter.IPAddress = std::move(addresses);
  return adapter;
}

TEST(isOurVPNDevice, MatchesTunnelPrefixesInAnyCase) {
  // "my-wg0" is false because only a leading prefix counts, and the empty name matches no prefix.
  const std::pair<const char*, bool> cases[] = {
      {"wintun777", true}, {"WG1", true},  {"wg0", true},     {"Tun0", true},    {"tap-vpn", true},
      {"utun3", true},     {"ZT12", true}, {"eth0", false},   {"enp3s0", false}, {"wlan0", false},
      {"", false},         {"w", false},   {"my-wg0", false},
  };
  for (const auto& [name, vpn] : cases) EXPECT_EQ(isOurVPNDevice(name), vpn) << name;
}

TEST(GetPrimaryInterface, PicksTheDefaultRouteWithTheLowestTotalMetric) {
  struct Case {
    const char* what;
    std::vector<RouteEntry> routes;
    std::map<uint32_t, uint32_t> interface_metrics;
    std::optional<Interface> expected;
  };
  // Adapter 9 holds the service's own next hop, adapter 4 has no IPv4 address, and no adapter has
  // index 7.
  const std::vector<NetworkAdapter> adapters = {
      Adapter(2, "cl0", {"203.0.113.2", "203.0.113.9"}),
      Adapter(3, "cl1", {"198.51.100.2"}),
      Adapter(4, "bare0", {}),
      Adapter(9, "wintun777", {"198.18.0.1"}),
  };
  const Case cases[] = {
      {"empty table", {}, {}, std::nullopt},
      {"only our own default route", {Default("198.18.0.1", 9, 1)}, {}, std::nullopt},
      {"no default route",
       {RouteEntry{"203.0.113.0", 24, "0.0.0.0", 2, 0}, RouteEntry{"0.0.0.0", 1, "198.18.0.1", 9, 0}},
       {},
       std::nullopt},
      {"lowest route metric, ours skipped",
       {Default("198.18.0.1", 9, 0), Default("198.51.100.1", 3, 200), Default("203.0.113.1", 2, 100)},
       {},
       Interface{2, "203.0.113.2", "cl0", "203.0.113.1", {}}},
      {"equal totals: first in table order",
       {Default("198.51.100.1", 3, 100), Default("203.0.113.1", 2, 100)},
       {},
       Interface{3, "198.51.100.2", "cl1", "198.51.100.1", {}}},
      {"a lower total wins over a lower route metric",
       {Default("203.0.113.1", 2, 10), Default("198.51.100.1", 3, 50)},
       {{2, 100}, {3, 5}},
       Interface{3, "198.51.100.2", "cl1", "198.51.100.1", {}}},
      {"an unlisted adapter competes with metric 0",
       {Default("203.0.113.1", 2, 100), Default("192.0.2.1", 7, 100)},
       {{2, 5}},
       Interface{7, "", "", "192.0.2.1", {}}},
      {"an adapter without IPv4 address",
       {Default("192.0.2.1", 4, 0)},
       {},
       Interface{4, "", "bare0", "192.0.2.1", {}}},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps metrics set by one case out of the next.
    FakeNetworkSystem system;
    system.SetRoutes(c.routes);
    system.SetAdapters(adapters);
    // Indices without a set metric read 0 from the fake.
    for (const auto& [index, metric] : c.interface_metrics) system.SetMetric(index, metric);
    EXPECT_EQ(common::Sprintf("%+v", GetPrimaryInterface(system)), common::Sprintf("%+v", c.expected))
        << c.what;
  }
}

TEST(GetPrimaryInterface, AnswersNoneWhenTheSystemCannotBeRead) {
  FakeNetworkSystem system;
  system.SetRoutes({Default("203.0.113.1", 2, 0)});
  system.SetAdapters({Adapter(2, "cl0", {"203.0.113.2"})});
  // The route-table failure returns before adapters are read; clearing it and then failing
  // adapters reaches the second early return.
  system.FailRouteTable(true);
  EXPECT_FALSE(GetPrimaryInterface(system));
  system.FailRouteTable(false);
  system.FailAdapters(true);
  EXPECT_FALSE(GetPrimaryInterface(system));
}

// Index 2 totals 50+10=60. Index 3's metric read fails and counts as 0, giving a total of 20, so
// index 3 wins.
TEST(GetPrimaryInterface, AMetricReadFailureCountsAsZero) {
  FakeNetworkSystem system;
  system.SetRoutes({Default("203.0.113.1", 2, 10), Default("198.51.100.1", 3, 20)});
  system.SetAdapters({Adapter(2, "cl0", {"203.0.113.2"}), Adapter(3, "cl1", {"198.51.100.2"})});
  system.SetMetric(2, 50);
  system.SetMetric(3, common::Error("GetIpInterfaceEntry failed: 1168"));
  EXPECT_EQ(common::Sprintf("%+v", GetPrimaryInterface(system)),
            "&{Index:3 IP:198.51.100.2 Name:cl1 Gateway:198.51.100.1}");
}

}  // namespace
}  // namespace zelto::gateway
