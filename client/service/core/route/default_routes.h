// The one place where the service changes the machine's routing: it waits for the virtual adapter, makes
// it the default path of all IPv4 and IPv6 traffic (addresses, metrics, DNS servers, default routes) and
// takes that away again. Log tag "[route-windows]".
//
// Linux forms: each default route is a pair of halves (0.0.0.0/1 + 128.0.0.0/1 via the gateway, ::/1 +
// 8000::/1 on the adapter) so it wins over the uplink's /0 whatever its metric; the uplinks' reverse-path
// filter is loose while the halves are installed, so replies to interface-bound sockets are accepted.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/core/route/change_journal.h"
#include "client/service/core/route/network_operations.h"
#include "client/service/core/route/removal_report.h"

namespace zelto::route {

inline constexpr std::chrono::milliseconds kTunAdapterWait{3000};

class DefaultRoutes {
 public:
  // `journal_path` locates the journal of changes a killed process would leave (the uplinks' filters).
  explicit DefaultRoutes(std::unique_ptr<NetworkOperations> network,
                         std::chrono::milliseconds adapter_wait = kTunAdapterWait,
                         std::function<std::filesystem::path()> journal_path = DefaultJournalPath);

  // Waits until the adapter is listed. Error (unchanged from the wait): "adapter %q not found within %v".
  common::Status WaitForTunAdapter(std::string_view name);

  // Installs addresses, metrics, DNS servers and both default routes on the adapter `device`, whose own
  // IPv4 address is `gateway`, and keeps the DNS servers in place against other programs until the removal.
  // Fails when the adapter cannot be found ("failed to get adapter information: %v", nothing changed), when
  // the original DNS settings cannot be kept ("failed to keep the original DNS settings: %v", nothing
  // changed), when the uplinks' filters cannot be journalled ("failed to journal the uplink filters: %v") or
  // when the IPv4 default route cannot be added ("failed to add IPv4 default route: %v"), the last two with
  // everything this call changed taken back; other failures are warnings.
  common::Status setSystemDefaultRoute(std::string_view gateway, std::string_view device);

  // Deletes both default routes, takes the DNS settings back and flushes the DNS cache. The adapter keeps
  // its addresses. Never fails.
  common::Status removeSystemDefaultRoute(std::string_view gateway, std::string_view device);
  // The same removal, answering how each step went.
  RemovalReport RemoveAndReport(std::string_view gateway, std::string_view device);

  // Start-up: puts back the DNS settings and the uplinks' reverse-path filters that a run ended without
  // taking back (it was killed).
  void RestoreDnsAfterUncleanExit();

 private:
  // Fails when an original cannot be journalled; what it loosened until then stays in loosened_filters_.
  common::Status LoosenUplinkFilters(std::uint32_t adapter_index);
  void RestoreUplinkFilters();
  common::Status AddIPv4DefaultRoute(const platform::NetworkAdapter& adapter, std::string_view gateway);
  common::Status AddIPv6DefaultRoute(const platform::NetworkAdapter& adapter);
  // The first failure of each family: IPv4, IPv6.
  std::pair<common::Status, common::Status> DeleteDefaultRoutes(const platform::NetworkAdapter& adapter,
                                                                std::string_view gateway);
  void RevertDns(const platform::NetworkAdapter* adapter);

  std::unique_ptr<NetworkOperations> network_;
  std::chrono::milliseconds adapter_wait_;
  ChangeJournal journal_;
  std::mutex route_lock_;                        // held for the whole of each set-up and removal
  std::map<std::string, int> loosened_filters_;  // uplink name -> its rp_filter before; under route_lock_
  // Keeps our DNS servers in place while the routes are installed; under route_lock_.
  std::unique_ptr<platform::DnsSettingsGuard> dns_guard_;
};

// The service's component on the machine's network layer (installed by the service while it runs).
DefaultRoutes& SystemDefaultRoutes();

common::Status WaitForTunAdapter(std::string_view name);
common::Status setSystemDefaultRoute(std::string_view gateway, std::string_view device);
common::Status removeSystemDefaultRoute(std::string_view gateway, std::string_view device);
// Also when the service has not built its component (the crash path, the repair commands).
RemovalReport RemoveSystemDefaultRouteAndReport(std::string_view gateway, std::string_view device);

}  // namespace zelto::route
