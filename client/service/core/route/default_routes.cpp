/*
 * Points all traffic at a TUN adapter and takes that back, working only through the
 * NetworkOperations it is given. setSystemDefaultRoute keeps the DNS original, runs best-effort
 * address, metric and DNS steps, loosens reverse-path filtering on the uplinks (journalled first),
 * adds the two IPv4 halves that must succeed, adds the IPv6 halves best-effort, flushes the cache
 * and starts a DNS guard. RemoveAndReport undoes routes, filters and DNS and reports each outcome.
 * RestoreDnsAfterUncleanExit replays what a killed run left in the journal. route_lock_ serialises
 * these three, and the free functions forward to the one instance common::Owned holds.
 */
#include "client/service/core/route/default_routes.h"

#include <cstdlib>
#include <functional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/log/log.h"

namespace zelto::route {
namespace {

constexpr const char* kIPv4Dns = "198.18.0.2";
constexpr const char* kIPv6Address = "fd18::1";
constexpr const char* kIPv6Dns = "fd18::2";
constexpr std::uint32_t kRouteMetric = 1;
constexpr std::uint32_t kInterfaceMetric = 1;
// In Linux rp_filter, 2 is loose mode: a packet passes when its source is reachable through any
// interface, not only the one it came in on.
constexpr int kLooseReversePathFilter = 2;

// The halves that together cover all addresses of a family.
struct Half {
  const char* destination;
  std::uint8_t prefix_length;
};
// Each /1 is more specific than a /0 default route, so together they win over the uplink's default
// without replacing it. The uplink's default stays, and LoosenUplinkFilters finds it there.
constexpr Half kIPv4Halves[] = {{"0.0.0.0", 1}, {"128.0.0.0", 1}};
constexpr Half kIPv6Halves[] = {{"::", 1}, {"8000::", 1}};
// Linux refuses the adapter's own address as an IPv6 next hop, so the IPv6 halves are on-link.
constexpr const char* kOnLink = "::";

// One non-fatal step of the set-up: its announcement, the operation, and the lines for either outcome.
struct SetupStep {
  std::string announcement;
  std::function<common::Status()> run;
  std::string failure;  // warning, formatted with the error
  std::string success;
};

// A failed step only warns and returns; the set-up goes on, so no step run here can make
// setSystemDefaultRoute fail.
void RunStep(const SetupStep& step) {
  log::Debug(step.announcement);
  if (auto status = step.run(); !status.ok()) {
    log::Warn(common::Sprintf(step.failure, status.error()));
    return;
  }
  log::Debug(step.success);
}

// Deletes every half (each whatever the one before gave) and logs and answers the first failure of the
// family.
common::Status DeleteHalves(int family, std::span<const Half> halves,
                            const std::function<common::Status(const Half&)>& delete_half) {
  // A default Status is success, so all halves deleting without error answer success; the loop
  // keeps the first failure and still tries every later half.
  common::Status first_failure;
  for (const Half& half : halves) {
    auto deleted = delete_half(half);
    if (!deleted.ok() && first_failure.ok()) first_failure = deleted;
  }
  if (first_failure.ok()) {
    log::Debug("[route-windows] IPv%d default route deleted", family);
  } else {
    log::Debug("[route-windows] Failed to delete IPv%d default route: %v", family, first_failure.error());
  }
  return first_failure;
}

}  // namespace

DefaultRoutes::DefaultRoutes(std::unique_ptr<NetworkOperations> network,
                             std::chrono::milliseconds adapter_wait,
                             std::function<std::filesystem::path()> journal_path)
    : network_(std::move(network)), adapter_wait_(adapter_wait), journal_(std::move(journal_path)) {}

// Takes no route_lock_: it only waits, up to adapter_wait_, for the adapter to be listed.
common::Status DefaultRoutes::WaitForTunAdapter(std::string_view name) {
  auto adapter = network_->WaitForAdapter(name, adapter_wait_);
  if (!adapter.ok()) {
    log::Error("[route-windows] WaitForTunAdapter: %v", adapter.error());
    return adapter.error();
  }
  return {};
}

common::Status DefaultRoutes::setSystemDefaultRoute(std::string_view gateway, std::string_view device) {
  // Held for the whole set-up, so a removal or journal replay cannot run between its steps.
  std::lock_guard lock(route_lock_);
  log::Info("[route-windows] Configuring system route: gateway=%s, device=%s", gateway, device);
  dns_guard_.reset();  // a set-up again (a resume) writes the servers itself

  log::Debug("[route-windows] Step 1: Getting adapter information for device %q", device);
  auto found = network_->GetAdapterByName(device);
  if (!found.ok()) {
    log::Error("[route-windows] Failed to get adapter information: %v", found.error());
    return common::Errorf("failed to get adapter information: %w", found.error());
  }
  const platform::NetworkAdapter adapter = std::move(found).value();
  log::Debug("[route-windows] Adapter found: Index=%d, LUID=%d, GUID=%s, Name=%s", adapter.InterfaceIndex,
             adapter.LUID, adapter.GUID, adapter.FriendlyName);

  // What the removal needs to put the DNS back is kept before the first change: without it the VPN would
  // run with the servers never switched, or switched for good.
  if (auto kept = network_->KeepDnsConfiguration(); !kept.ok()) {
    log::Error("[route-windows] Failed to keep the original DNS settings: %v", kept.error());
    return common::Errorf("failed to keep the original DNS settings: %w", kept.error());
  }

  // The lambdas capture `adapter` by reference, which holds because every step runs before this
  // function returns. A failed address, metric or DNS step does not stop the route steps below.
  const std::vector<SetupStep> ipv4_steps = {
      {common::Sprintf("[route-windows] Step 2: Setting TUN adapter IP to %s", gateway),
       [&] { return network_->SetAdapterIP(adapter, gateway, 32); },
       "[route-windows] Failed to set TUN adapter IP: %v",
       common::Sprintf("[route-windows] TUN adapter IP set to %s/32", gateway)},
      {"[route-windows] Step 3: Setting adapter metric to 1",
       [&] { return network_->SetAdapterMetric(adapter, kInterfaceMetric); },
       "[route-windows] Failed to set adapter metric: %v", "[route-windows] Adapter metric set to 1"},
      {common::Sprintf("[route-windows] Step 3.5: Setting TUN adapter IPv4 DNS to %s", kIPv4Dns),
       [&] { return network_->SetInterfaceDnsSettings(adapter, kIPv4Dns); },
       "[route-windows] Failed to set TUN adapter IPv4 DNS: %v",
       common::Sprintf("[route-windows] TUN adapter IPv4 DNS set to %s", kIPv4Dns)},
      {common::Sprintf("[route-windows] Step 3.6: Setting TUN adapter IPv6 DNS to %s", kIPv6Dns),
       [&] { return network_->SetInterfaceDnsSettingsIPv6(adapter, kIPv6Dns); },
       "[route-windows] Failed to set TUN adapter IPv6 DNS: %v",
       common::Sprintf("[route-windows] TUN adapter IPv6 DNS set to %s", kIPv6Dns)},
  };
  for (const auto& step : ipv4_steps) RunStep(step);

  // Without the IPv4 default route nothing is captured: a "connected" VPN would carry no traffic.
  log::Debug("[route-windows] Step 4: Adding IPv4 default route");
  // An uplink loosened without its journal entry would stay loose after a kill.
  if (auto loosened = LoosenUplinkFilters(adapter.InterfaceIndex); !loosened.ok()) {
    log::Error("[route-windows] Failed to journal the uplink filters: %v", loosened.error());
    // Undo in reverse order: filters already loosened before the failing journal write are put
    // back and the journal cleared, then the DNS written in steps 3.5 and 3.6 is reverted.
    RestoreUplinkFilters();
    RevertDns(&adapter);
    return common::Errorf("failed to journal the uplink filters: %w", loosened.error());
  }
  // When the second half fails, the first may already be in. DeleteDefaultRoutes removes what went
  // in; the IPv6 halves are not added yet, so their deletion finds nothing, and a missing route
  // counts as deleted.
  if (auto added = AddIPv4DefaultRoute(adapter, gateway); !added.ok()) {
    log::Error("[route-windows] Failed to add IPv4 default route: %v", added.error());
    (void)DeleteDefaultRoutes(adapter, gateway);
    RestoreUplinkFilters();
    RevertDns(&adapter);
    return common::Errorf("failed to add IPv4 default route: %w", added.error());
  }
  log::Debug("[route-windows] IPv4 default route added");

  log::Debug("[route-windows] Step 5: Configuring IPv6 routing through TUN");
  // These run only once IPv4 capture is in place, and each is best-effort: a system without
  // working IPv6 still gets a working set-up.
  const std::vector<SetupStep> ipv6_steps = {
      {common::Sprintf("[route-windows] Step 5a: Setting TUN adapter IPv6 address to %s", kIPv6Address),
       [&] { return network_->SetAdapterIPv6Address(adapter, kIPv6Address, 128); },
       "[route-windows] Failed to set TUN adapter IPv6 address: %v",
       common::Sprintf("[route-windows] TUN adapter IPv6 address set to %s/128", kIPv6Address)},
      {"[route-windows] Step 5b: Adding IPv6 default route", [&] { return AddIPv6DefaultRoute(adapter); },
       "[route-windows] Failed to add IPv6 default route: %v", "[route-windows] IPv6 default route added"},
      {"[route-windows] Step 5c: Setting TUN adapter IPv6 metric to 1",
       [&] { return network_->SetAdapterIPv6Metric(adapter, kInterfaceMetric); },
       "[route-windows] Failed to set TUN adapter IPv6 metric: %v",
       "[route-windows] TUN adapter IPv6 metric set to 1"},
  };
  for (const auto& step : ipv6_steps) RunStep(step);

  log::Debug("[route-windows] Step 6: Flushing DNS cache");
  (void)network_->FlushDNSCache();
  log::Debug("[route-windows] DNS cache flushed");
  // Started last, after every DNS write, so it guards the servers just set. It lives until the
  // next set-up or a removal resets it.
  dns_guard_ = network_->GuardDnsSettings(adapter);

  log::Info("[route-windows] System route configuration completed");
  return {};
}

// Always answers success; a caller that needs to know what each part did uses RemoveAndReport.
common::Status DefaultRoutes::removeSystemDefaultRoute(std::string_view gateway, std::string_view device) {
  (void)RemoveAndReport(gateway, device);
  return {};
}

RemovalReport DefaultRoutes::RemoveAndReport(std::string_view gateway, std::string_view device) {
  // The same lock as the set-up, so a removal never interleaves with a set-up half done.
  std::lock_guard lock(route_lock_);
  log::Info("[route-windows] Removing system route: gateway=%s, device=%s", gateway, device);
  RemovalReport report;
  auto adapter = network_->GetAdapterByName(device);
  if (!adapter.ok()) {
    log::Warn("[route-windows] Failed to get adapter information: %v", adapter.error());
    // Without the adapter no route can be matched, so both route results carry the lookup error;
    // the filters and DNS are still put back below.
    report.ipv4_route = report.ipv6_route = adapter.error();
  } else {
    log::Debug("[route-windows] Adapter found: Index=%d, LUID=%d, Name=%s", adapter->InterfaceIndex,
               adapter->LUID, adapter->FriendlyName);
    report.adapter_found = true;
    std::tie(report.ipv4_route, report.ipv6_route) = DeleteDefaultRoutes(*adapter, gateway);
  }
  // Runs with or without the adapter: the loosened filters are keyed by uplink name, not by the
  // TUN adapter.
  RestoreUplinkFilters();
  // DNS goes back with the routes: a paused or stopped VPN must leave a resolver that works. The guard ends
  // first, so nothing writes our servers again behind the revert.
  dns_guard_.reset();
  // Without an adapter, RevertDns falls back to restoring a kept resolv.conf original.
  RevertDns(adapter.ok() ? &*adapter : nullptr);
  report.dns_flush = network_->FlushDNSCache();
  if (report.dns_flush.ok()) log::Debug("[route-windows] DNS cache flushed");
  log::Info("[route-windows] System route cleanup completed");
  return report;
}

void DefaultRoutes::RestoreDnsAfterUncleanExit() {
  std::lock_guard lock(route_lock_);
  // Newest first, so an interface journalled twice ends at its first original.
  const std::vector<JournalEntry> entries = journal_.Load();
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->kind != "rp_filter") continue;
    // std::atoi reads the number the journal kept, e.g. "1" puts back 1.
    const int original = std::atoi(entry->original.c_str());
    if (auto restored = network_->SetReversePathFilter(entry->key, original); !restored.ok()) {
      log::Warn("[route-windows] Failed to restore rp_filter of %s left by a previous run: %v", entry->key,
                restored.error());
    } else {
      log::Info("[route-windows] Restored rp_filter of %s to %d, left by a previous run", entry->key,
                original);
    }
  }
  // Cleared even when a restore above failed, so an entry is tried once and not again on the next
  // start.
  journal_.Clear();
  // DNS comes after the filters and is looked up on its own: a kept original from an earlier run
  // is put back whether or not the journal had entries.
  auto restored = network_->RestoreKeptDnsConfiguration();
  if (!restored.ok()) {
    log::Warn("[route-windows] Failed to restore DNS settings left by a previous run: %v", restored.error());
  } else if (*restored) {
    log::Info("[route-windows] Restored DNS settings left by a previous run");
  }
}

common::Status DefaultRoutes::AddIPv4DefaultRoute(const platform::NetworkAdapter& adapter,
                                                  std::string_view gateway) {
  for (const Half& half : kIPv4Halves) {
    auto added = network_->AddRoute(half.destination, half.prefix_length, gateway, adapter.InterfaceIndex,
                                    kRouteMetric);
    if (!added.ok()) return added;
  }
  return {};
}

common::Status DefaultRoutes::AddIPv6DefaultRoute(const platform::NetworkAdapter& adapter) {
  // The next hop is "::", so both IPv6 halves are on-link through the adapter.
  for (const Half& half : kIPv6Halves) {
    auto added = network_->AddIPv6Route(half.destination, half.prefix_length, kOnLink, adapter.InterfaceIndex,
                                        kRouteMetric);
    if (!added.ok()) return added;
  }
  return {};
}

std::pair<common::Status, common::Status> DefaultRoutes::DeleteDefaultRoutes(
    const platform::NetworkAdapter& adapter, std::string_view gateway) {
  // Both families are tried whatever happened to the other, and each answer is that family's first
  // failure.
  common::Status ipv4 = DeleteHalves(4, kIPv4Halves, [&](const Half& half) {
    return network_->DeleteRoute(half.destination, half.prefix_length, gateway, adapter.InterfaceIndex);
  });
  common::Status ipv6 = DeleteHalves(6, kIPv6Halves, [&](const Half& half) {
    return network_->DeleteIPv6Route(half.destination, half.prefix_length, kOnLink, adapter.InterfaceIndex);
  });
  return {std::move(ipv4), std::move(ipv6)};
}

// Loose filtering on every interface that carries an IPv4 default route, once per set-up cycle; the first
// value seen is the one put back.
common::Status DefaultRoutes::LoosenUplinkFilters(std::uint32_t adapter_index) {
  auto routes = network_->GetRouteTable();
  auto adapters = network_->GetAdapters();
  // When the route table or adapter list cannot be read, nothing is loosened and the set-up goes
  // on.
  if (!routes.ok() || !adapters.ok()) return {};
  std::set<std::uint32_t> uplinks;
  for (const auto& route : *routes) {
    if (route.Destination == "0.0.0.0" && route.PrefixLength == 0 && route.InterfaceIndex != adapter_index) {
      uplinks.insert(route.InterfaceIndex);
    }
  }
  for (const auto& uplink : *adapters) {
    // An uplink loosened earlier in this cycle is skipped, so the original kept stays the first
    // one seen: eth0 at 1 is journalled as "rp_filter eth0 1" and set to 2, and a second call
    // finds it in loosened_filters_ and does not record the 2.
    if (uplinks.count(uplink.InterfaceIndex) == 0 || loosened_filters_.count(uplink.FriendlyName) != 0)
      continue;
    // The original goes into the journal before the change, so a kill cannot leave the uplink loose.
    const auto current = network_->GetReversePathFilter(uplink.FriendlyName);
    // When the value cannot be read first, the entry is journalled after the set, from the value
    // it answers. A journal failure there returns with the filter already loose, but it is in
    // loosened_filters_, so RestoreUplinkFilters on the error path puts it back.
    if (current.ok()) {
      if (auto recorded = journal_.Record({"rp_filter", uplink.FriendlyName, std::to_string(*current)});
          !recorded.ok()) {
        return common::Errorf("rp_filter of %s: %w", uplink.FriendlyName, recorded.error());
      }
    }
    auto previous = network_->SetReversePathFilter(uplink.FriendlyName, kLooseReversePathFilter);
    if (!previous.ok()) {
      log::Warn("[route-windows] Failed to loosen rp_filter of %s: %v", uplink.FriendlyName,
                previous.error());
      // A filter that cannot be set is only warned about; the uplink keeps its filter, and its
      // journal entry (if any) puts back the value it already has.
      continue;
    }
    loosened_filters_[uplink.FriendlyName] = *previous;
    if (!current.ok()) {
      if (auto recorded = journal_.Record({"rp_filter", uplink.FriendlyName, std::to_string(*previous)});
          !recorded.ok()) {
        return common::Errorf("rp_filter of %s: %w", uplink.FriendlyName, recorded.error());
      }
    }
    log::Debug("[route-windows] rp_filter of %s set to %d (was %d)", uplink.FriendlyName,
               kLooseReversePathFilter, *previous);
  }
  return {};
}

// Each loosened filter goes back to the value its set answered; the journal is cleared even when
// some of these fail.
void DefaultRoutes::RestoreUplinkFilters() {
  for (const auto& [name, value] : loosened_filters_) {
    if (auto restored = network_->SetReversePathFilter(name, value); !restored.ok()) {
      log::Debug("[route-windows] Failed to restore rp_filter of %s: %v", name, restored.error());
    } else {
      log::Debug("[route-windows] rp_filter of %s restored to %d", name, value);
    }
  }
  loosened_filters_.clear();
  journal_.Clear();
}

void DefaultRoutes::RevertDns(const platform::NetworkAdapter* adapter) {
  common::Status reverted;
  if (adapter != nullptr) {
    reverted = network_->RevertInterfaceDnsSettings(*adapter);
  } else if (auto restored = network_->RestoreKeptDnsConfiguration(); !restored.ok()) {
    reverted = restored.error();
  }
  if (!reverted.ok()) {
    log::Warn("[route-windows] Failed to revert DNS settings: %v", reverted.error());
    return;
  }
  log::Debug("[route-windows] DNS settings reverted");
}

DefaultRoutes& SystemDefaultRoutes() {
  // The shared instance the free functions below use; RemoveSystemDefaultRouteAndReport also copes
  // when there is none.
  return common::Owned<DefaultRoutes>::Get();
}

common::Status WaitForTunAdapter(std::string_view name) {
  return SystemDefaultRoutes().WaitForTunAdapter(name);
}

common::Status setSystemDefaultRoute(std::string_view gateway, std::string_view device) {
  return SystemDefaultRoutes().setSystemDefaultRoute(gateway, device);
}

common::Status removeSystemDefaultRoute(std::string_view gateway, std::string_view device) {
  return SystemDefaultRoutes().removeSystemDefaultRoute(gateway, device);
}

RemovalReport RemoveSystemDefaultRouteAndReport(std::string_view gateway, std::string_view device) {
  // The crash path and the repair commands also run before the service built its routes or after it
  // destroyed them: then a component of their own does the removal.
  if (DefaultRoutes* routes = common::Owned<DefaultRoutes>::Find())
    return routes->RemoveAndReport(gateway, device);
  // A fresh instance on the platform operations: it holds no loosened filters or DNS guard, so the
  // routes and DNS are what it takes back.
  return DefaultRoutes(PlatformNetworkOperations()).RemoveAndReport(gateway, device);
}

}  // namespace zelto::route
