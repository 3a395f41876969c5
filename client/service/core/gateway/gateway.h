// The machine's primary interface and the service's network-change watcher, on the machine's own network
// configuration.
//
//   std::optional<Interface> primary = GetPrimaryInterface();      // reads the system on each call
//   Watch([](const Interface& primary) { ... });                    // the VPN manager, once
//   bool online = getWatcher().NetworkAvailable();
#pragma once

#include <optional>

#include "client/service/core/gateway/interface.h"
#include "client/service/core/gateway/watcher.h"

namespace zelto::gateway {

// The physical interface that carries the IPv4 default traffic, or none (see primary_interface.h). VPN
// devices are not filtered.
std::optional<Interface> GetPrimaryInterface();

// The watcher on the machine's network, started as it is made; the service builds one on its pools before
// the VPN manager and destroys it (which stops it) before the pools stop. Not from the network pool.
class MachineWatcher final : public Watcher {
 public:
  explicit MachineWatcher(WatcherThreads threads);
};

// The service's watcher (a MachineWatcher while the service runs).
Watcher& getWatcher();

// Registers the service's network-change callback, replacing an earlier one, and answers the current
// primary interface unless there is none or it is a VPN or tunnel device.
std::optional<Interface> Watch(Callback callback);

}  // namespace zelto::gateway
