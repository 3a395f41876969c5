#include "cmd/zelto-service/core_modules.h"

#include "client/service/api/entry_discovery.h"
#include "client/service/core/config/config.h"
#include "client/service/core/control/diagnostic_actions.h"
#include "client/service/core/control/metrics.h"
#include "client/service/core/control/vpn_manager.h"
#include "client/service/core/control/vpn_state_file.h"
#include "client/service/core/control/vpn_wiring.h"
#include "client/service/core/debug/profiling_server.h"
#include "client/service/core/dns/global_manager.h"
#include "client/service/core/geoip/geoip.h"
#include "client/service/core/network/capture_package.h"
#include "client/service/core/network/network_provider.h"
#include "client/service/core/network/tun/startup_binding.h"
#include "client/service/core/network/tun/tun_capture.h"
#include "client/service/core/network/tun/tunnel_tcp_dialer.h"
#include "client/service/core/route/default_routes.h"
#include "client/service/core/rule/engine.h"
#include "client/service/log/log.h"
#include "cmd/zelto-service/process_monitor.h"

namespace zelto::cmd {
namespace {

constexpr char kDesktopImageName[] = "zelto-desktop.exe";

// Nobody is left to show a VPN whose desktop program crashed or was killed.
void onDesktopProcessLost() {
  log::Warn("[daemon] Desktop process '%s' lost, stopping VPN...", kDesktopImageName);
  control::VPNManager& manager = control::GetVPNManager();
  if (!manager.IsRunning()) return;
  if (common::Status stopped = manager.Stop(); stopped) {
    log::Info("[daemon] VPN stopped successfully after desktop process lost");
  } else {
    log::Error("[daemon] Failed to stop VPN after desktop process lost: %v", stopped.error());
  }
}

nlohmann::ordered_json DNSSection() {
  const dns::MetricsSnapshot counters = dns::GetDNSMetrics();
  const dns::CacheStats cache = dns::GetDNSCacheStats();
  nlohmann::ordered_json cache_json = nlohmann::ordered_json::object();
  cache_json["entries"] = cache.entries;
  cache_json["max_entries"] = cache.max_entries;
  cache_json["hit_count"] = cache.hit_count;
  cache_json["miss_count"] = cache.miss_count;
  cache_json["hit_rate"] = cache.hit_rate;
  return control::DNSMetricsJSON(counters.TotalRequests, counters.NoiseFiltered, counters.CacheHits,
                                 counters.UpstreamQueries, counters.Errors, std::move(cache_json));
}

std::optional<nlohmann::ordered_json> TUNSection() {
  std::shared_ptr<network::NetworkProvider> provider = network::GetProvider();
  if (!provider) return std::nullopt;
  const network::NetworkInfo info = provider->GetInfo();
  nlohmann::ordered_json tun = nlohmann::ordered_json::object();
  tun["virtual_ip"] = info.VirtualIP;
  tun["virtual_dns"] = info.VirtualDNS;
  tun["device_name"] = info.DeviceName;
  tun["mtu"] = info.MTU;
  tun["dialer"] = {{"interface_name", info.InterfaceName},
                   {"interface_index", info.InterfaceIndex},
                   {"routing_mark", info.RoutingMark}};
  return tun;
}

}  // namespace

void RestoreNetwork() {
  (void)route::removeSystemDefaultRoute(network::kVirtualIP, tun::kDeviceName);
}

// The order is load-bearing: the state saver's first use of the data directory fixes it (and creates the
// storage folders) before any other module reads storage.
void InitCoreModules() {
  log::Info("[daemon] Initializing core modules");

  // The traffic-capture package binds the interface-bound dialer as it loads, before any module dials.
  tun::BindDefaultDialerAtStartup();
  network::initRouteManager();
  tun::InstallTunnelTCPDialer();

  control::SetMetricsSources({DNSSection, TUNSection});

  log::Debug("[daemon] Initializing network provider...");
  network::SetProvider(std::make_shared<network::TUNProvider>(network::ProcessCapture()));
  log::Debug("[daemon] Network provider initialized (type=%s)", network::kTUNProviderType);

  log::Debug("[daemon] Initializing state saver...");
  if (common::Status initialized = control::InitStateSaver(); !initialized) {
    log::Error("[daemon] Failed to init state saver: %v", initialized.error());
  }

  // A run that was killed while connected left the system's DNS pointing at the tunnel; its kept original
  // lives in the data directory fixed just above.
  log::Debug("[daemon] Restoring DNS settings of an unclean exit...");
  route::SystemDefaultRoutes().RestoreDnsAfterUncleanExit();

  // The stored entry's host reaches the callback as soon as the discovery starts, so it is registered first:
  // the cloud API stays reachable outside the tunnel.
  log::Debug("[daemon] Setting antiblock direct domain callback...");
  api::SetDirectDomainCallback(
      [](const std::string& host) { rule::AddDirectDomain(std::vector<std::string>{host}); });
  log::Debug("[daemon] Initializing antiblock...");
  api::EnsureInitialized();

  log::Debug("[daemon] Initializing rule system...");
  rule::EnsureInitialized();

  log::Debug("[daemon] Initializing GeoIP...");
  geoip::EnsureInitialized();

  // The VPN manager comes into being here, disconnected, on the tunnel client and the registered
  // provider, with its network-change callback registered.
  control::SetVPNManagerDependencies(control::RealVPNManagerDeps());
  (void)control::GetVPNManager();
  control::StartMetricsLogger();

  log::Debug("[daemon] Registering desktop process monitor...");
  onProcessLost(kDesktopImageName, onDesktopProcessLost);

  log::Debug("[daemon] Starting profiling server...");
  debug::StartProfilingServer();

  log::Info("[daemon] Core modules initialized successfully");
}

void CleanupCoreModules() {
  log::Info("[daemon] Cleaning up resources...");

  log::Debug("[daemon] Stopping profiling server...");
  debug::StopProfilingServer();

  api::StopEntryDiscovery();
  control::StopAutoReconnectCheck();
  if (control::VPNManager& manager = control::GetVPNManager(); manager.IsRunning()) {
    log::Info("[daemon] Stopping VPN service before cleanup...");
    if (common::Status stopped = manager.Stop(); stopped) {
      log::Info("[daemon] VPN service stopped successfully");
    } else {
      log::Error("[daemon] Failed to stop VPN service: %v", stopped.error());
    }
  }

  log::Debug("[daemon] Stopping process monitor...");
  stopProcessMonitor();

  log::Info("[daemon] Cleanup completed");
}

}  // namespace zelto::cmd
