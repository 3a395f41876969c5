#include "client/service/core/gateway/gateway.h"

#include "client/service/core/gateway/network_system.h"
#include "client/service/core/gateway/primary_interface.h"
#include "client/service/log/log.h"

namespace zelto::gateway {
namespace {

// Never destroyed, like the watcher that shares it.
const std::shared_ptr<NetworkSystem>& MachineNetwork() {
  static const auto* const system = new std::shared_ptr<NetworkSystem>(PlatformNetworkSystem());
  return *system;
}

}  // namespace

std::optional<Interface> GetPrimaryInterface() {
  return GetPrimaryInterface(*MachineNetwork());
}

Watcher& getWatcher() {
  // Never destroyed: the watcher and its threads live as long as the process.
  static Watcher* const watcher = [] {
    log::Debug("[gateway-win] Initializing watcher instance");
    auto* made = new Watcher(MachineNetwork());
    log::Debug("[gateway-win] Starting watcher task");
    made->Start();
    log::Debug("[gateway-win] Watcher task started");
    return made;
  }();
  return *watcher;
}

std::optional<Interface> Watch(Callback callback) {
  log::Debug("[gateway-win] Watch called, getting watcher instance");
  Watcher& watcher = getWatcher();
  log::Debug("[gateway-win] Watcher instance obtained, setting callback");
  return watcher.Watch(std::move(callback));
}

}  // namespace zelto::gateway
