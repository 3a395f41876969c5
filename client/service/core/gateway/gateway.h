// The process's primary interface and network-change watcher, on the machine's own network configuration.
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

// The process's watcher: made and started by the first call (exactly once), on the service's pools; it lives
// until the process ends.
Watcher& getWatcher();

// Stops the process's watcher when it was made, so that nothing of it runs on the service's pools once they
// stop. Not from the network pool.
void StopWatcher();

// Registers the process's network-change callback, replacing an earlier one, and answers the current
// primary interface unless there is none or it is a VPN or tunnel device.
std::optional<Interface> Watch(Callback callback);

}  // namespace zelto::gateway
