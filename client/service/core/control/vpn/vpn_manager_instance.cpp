#include <mutex>
#include <optional>

#include "client/service/core/control/vpn/capture_unavailable.h"
#include "client/service/core/control/vpn/vpn_manager.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

std::mutex deps_mu;
std::optional<VPNManagerDeps> configured_deps;

}  // namespace

void SetVPNManagerDependencies(VPNManagerDeps deps) {
  std::lock_guard lock(deps_mu);
  configured_deps = std::move(deps);
}

VPNManager& GetVPNManager() {
  // Lives as long as the process: threads of the tunnel and the watcher call into it until the end.
  static VPNManager* const instance = [] {
    VPNManagerDeps deps;
    {
      std::lock_guard lock(deps_mu);
      deps = configured_deps ? std::move(*configured_deps) : CaptureUnavailableDeps();
    }
    auto* manager = new VPNManager(std::move(deps));
    log::Info("[VPNManager] Global instance created");
    manager->WatchNetworkChanges();
    return manager;
  }();
  log::Trace("[VPNManager] Returning VPNManager instance");
  return *instance;
}

}  // namespace zelto::control
