#include "client/service/core/gateway/gateway.h"

#include <atomic>

#include "client/service/common/thread_pools.h"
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

std::atomic<Watcher*> made_watcher{nullptr};

}  // namespace

std::optional<Interface> GetPrimaryInterface() {
  return GetPrimaryInterface(*MachineNetwork());
}

Watcher& getWatcher() {
  // Never destroyed: the watcher lives as long as the process; the service stops it before its pools.
  static Watcher* const watcher = [] {
    log::Debug("[gateway-win] Initializing watcher instance");
    const common::ServicePools pools = common::ServicePoolsOrSpare();
    auto* made = new Watcher(MachineNetwork(), {pools.network->executor(), pools.blocking});
    log::Debug("[gateway-win] Starting watcher task");
    made->Start();
    log::Debug("[gateway-win] Watcher task started");
    made_watcher.store(made);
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

void StopWatcher() {
  if (Watcher* watcher = made_watcher.load()) watcher->Stop();
}

}  // namespace zelto::gateway
