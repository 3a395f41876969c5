/*
 * Binds the gateway functions to the platform network system: the primary interface is read afresh
 * on each call, and Watch hands the callback to the Watcher held by common::Owned, which a
 * MachineWatcher starts as it is built.
 */
#include "client/service/core/gateway/gateway.h"

#include "client/service/common/owned.h"
#include "client/service/core/gateway/network_system.h"
#include "client/service/core/gateway/primary_interface.h"
#include "client/service/log/log.h"

namespace zelto::gateway {

std::optional<Interface> GetPrimaryInterface() {
  return GetPrimaryInterface(*PlatformNetworkSystem());
}

MachineWatcher::MachineWatcher(WatcherThreads threads)
    : Watcher(PlatformNetworkSystem(), std::move(threads)) {
  log::Debug("[gateway-win] Initializing watcher instance");
  log::Debug("[gateway-win] Starting watcher task");
  // Started inside the constructor, so the watcher is already running when construction returns.
  Start();
  log::Debug("[gateway-win] Watcher task started");
}

Watcher& getWatcher() {
  return common::Owned<Watcher>::Get();
}

std::optional<Interface> Watch(Callback callback) {
  log::Debug("[gateway-win] Watch called, getting watcher instance");
  Watcher& watcher = getWatcher();
  log::Debug("[gateway-win] Watcher instance obtained, setting callback");
  // Returns the watcher's answer as it stands.
  return watcher.Watch(std::move(callback));
}

}  // namespace zelto::gateway
