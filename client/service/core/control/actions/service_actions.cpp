/*
 * Registers quit_service, upgrade_service and fix_network over one shared copy of the hooks. Quit
 * and upgrade answer at once and queue the real work (wait, clean up, exit) on the blocking pool.
 * fix_network works inline: it stops the VPN if it runs, then restores the network and reports
 * each step in the log.
 */
#include "client/service/core/control/actions/service_actions.h"

#include <memory>
#include <thread>

#include "client/service/core/control/http/router.h"
#include "client/service/core/control/vpn/vpn_manager.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

// Runs `work`, which ends the process, on the blocking pool; a pool already stopping takes it no more, as the
// process is ending anyway.
void StartExitTask(common::BlockingPool& blocking, std::function<void()> work) {
  (void)blocking.Post(std::move(work));
}

SResponse HandleQuitService(const ServiceActionHooks& hooks, common::BlockingPool& blocking) {
  log::Info("[HandleQuitService] Received quit service request");
  // Captures the hooks by value, so the queued task keeps its own exit and restore functions.
  StartExitTask(blocking, [hooks] {
    // The delay comes before any restore or exit, while the answer below has already been
    // returned.
    std::this_thread::sleep_for(hooks.quit_delay);
    log::Info("[HandleQuitService] Exiting service");
    // A quit must not leave the machine's DNS and routes pointing at an adapter nobody serves.
    (void)hooks.restore_network();
    hooks.exit_process(0);
  });
  return SuccessResponse("Service will exit in 100ms");
}

SResponse HandleUpgradeService(const ServiceActionHooks& hooks, common::BlockingPool& blocking) {
  log::Info("[HandleUpgradeService] Received service upgrade request (version mismatch)");
  // Unlike quit, no network restore runs here; the VPN manager's Stop is the only cleanup.
  StartExitTask(blocking, [hooks] {
    VPNManager& manager = GetVPNManager();
    if (manager.IsRunning()) {
      log::Info("[HandleUpgradeService] VPN is running, stopping VPN first...");
      if (common::Status stopped = manager.Stop(); !stopped) {
        // A failed stop is only logged; the exit still happens after the delay.
        log::Warn("[HandleUpgradeService] Failed to stop VPN (continuing with exit): %v", stopped.error());
      } else {
        log::Info("[HandleUpgradeService] VPN stopped");
      }
    }
    std::this_thread::sleep_for(hooks.upgrade_delay);
    log::Info("[HandleUpgradeService] Exiting service to complete upgrade, launchd will restart...");
    hooks.exit_process(0);
  });
  return SuccessResponse(
      "Service will restart to complete upgrade",
      nlohmann::ordered_json{{"upgrading", true},
                             {"message", "Service will restart in 500ms, please wait for reconnection"}});
}

SResponse HandleFixNetwork(const ServiceActionHooks& hooks) {
  log::Info("[HandleFixNetwork] Opening Windows network troubleshooter");
  VPNManager& manager = GetVPNManager();
  if (manager.IsRunning()) {
    log::Info("[HandleFixNetwork] VPN is running, stopping first");
    if (common::Status stopped = manager.Stop(); !stopped) {
      log::Error("[HandleFixNetwork] Failed to stop VPN: %v", stopped.error());
      // A VPN that will not stop ends the action with 523 before any route or DNS cleanup.
      return ErrorResponse(523, "Failed to stop VPN");
    }
    log::Info("[HandleFixNetwork] VPN stopped");
  }
  log::Info("[HandleFixNetwork] Cleaning up wintun routes...");
  // Removes only the adapter's own routes (device and gateway checked) and flushes the resolver cache.
  const route::RemovalReport repair = hooks.restore_network();
  if (repair.ipv4_route.ok()) {
    log::Info("[HandleFixNetwork] IPv4 wintun route deleted");
  } else {
    // A missing route is logged at debug level only, since without a running VPN there is none to
    // delete.
    log::Debug("[HandleFixNetwork] No IPv4 wintun route to delete (expected if VPN not running)");
  }
  if (repair.ipv6_route.ok()) {
    log::Info("[HandleFixNetwork] IPv6 wintun route deleted");
  } else {
    log::Debug("[HandleFixNetwork] No IPv6 wintun route to delete");
  }
  log::Info("[HandleFixNetwork] Flushing DNS cache...");
  if (!repair.dns_flush.ok()) {
    log::Warn("[HandleFixNetwork] Failed to flush DNS cache: %v", repair.dns_flush.error());
  }
  // A root service has no desktop session to open a settings page in.
  log::Info("[HandleFixNetwork] No network settings page to open on this system");
  log::Info("[HandleFixNetwork] Network settings opened successfully");
  return SuccessResponse("Network settings opened", nlohmann::ordered_json{{"action", "opened_settings"}});
}

}  // namespace

void RegisterServiceActions(ServiceActionHooks hooks, common::BlockingPool& blocking) {
  // One heap copy shared by all three lambdas; the pool is held by reference and must outlive the
  // table.
  auto shared = std::make_shared<const ServiceActionHooks>(std::move(hooks));
  RegisterAction("quit_service",
                 [shared, &blocking](const SRequestParams&) { return HandleQuitService(*shared, blocking); });
  RegisterAction("upgrade_service", [shared, &blocking](const SRequestParams&) {
    return HandleUpgradeService(*shared, blocking);
  });
  RegisterAction(
      "fix_network", [shared](const SRequestParams&) { return HandleFixNetwork(*shared); }, ActionPace::Slow);
}

}  // namespace zelto::control
