#include "cmd/zelto-service/core_modules.h"

#include "client/service/api/entry_discovery.h"
#include "client/service/core/config/config.h"
#include "client/service/core/control/vpn_manager.h"
#include "client/service/core/control/vpn_state_file.h"
#include "client/service/core/control/vpn_wiring.h"
#include "client/service/core/debug/profiling_server.h"
#include "client/service/core/geoip/geoip.h"
#include "client/service/core/network/capture_package.h"
#include "client/service/core/network/network_provider.h"
#include "client/service/core/network/tun/startup_binding.h"
#include "client/service/core/network/tun/tunnel_tcp_dialer.h"
#include "client/service/core/route/default_routes.h"
#include "client/service/core/rule/engine.h"
#include "client/service/log/log.h"

namespace zelto::cmd {

// The order is load-bearing: the state saver's first use of the data directory fixes it (and creates the
// storage folders) before any other module reads storage.
void InitCoreModules() {
  log::Info("[daemon] Initializing core modules");

  // The traffic-capture package binds the interface-bound dialer as it loads, before any module dials.
  tun::BindDefaultDialerAtStartup();
  network::initRouteManager();
  tun::InstallTunnelTCPDialer();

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

  log::Info("[daemon] Cleanup completed");
}

}  // namespace zelto::cmd
